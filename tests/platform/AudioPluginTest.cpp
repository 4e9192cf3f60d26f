// Audio-layer plug-ins: a bare name is found beside the executable; only
// shared objects with the layer's entry point are accepted; freeing with 0
// frees them all and unloads them once nothing holds them.
#include "AudioPlugin.h"

#include "AudioLayer.h"
#include "EncoderTestUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

using enctest::TempDir;

namespace {

bool isMapped(const std::string &path)
{
    void *h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        ::dlclose(h);
    return h != nullptr;
}

class AudioPluginTest : public ::testing::Test {
protected:
    void TearDown() override { BASS_PluginFree(0); }
};

} // namespace

TEST_F(AudioPluginTest, BareNameLoadsPluginBesideExecutable)
{
    const std::string path = enctest::exeDir() + "/bassqvtest.so";
    HPLUGIN h = BASS_PluginLoad("bassqvtest.so", 0);
    ASSERT_NE(h, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_TRUE(isMapped(path));
    auto loaded = audiolayer::loadedPlugins();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].handle, h);
    EXPECT_STREQ(loaded[0].info->name, "qvtest");
    EXPECT_EQ(loaded[0].info->version, QV_AUDIO_PLUGIN_VERSION);
    loaded.clear();

    // Offered again, by name or path, it is the same object: refused as loaded.
    EXPECT_EQ(BASS_PluginLoad("bassqvtest.so", 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(BASS_PluginLoad(path.c_str(), 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(audiolayer::loadedPlugins().size(), 1u);

    EXPECT_TRUE(BASS_PluginFree(h));
    EXPECT_TRUE(audiolayer::loadedPlugins().empty());
    EXPECT_FALSE(isMapped(path));
    EXPECT_FALSE(BASS_PluginFree(h));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(AudioPluginTest, AnythingWithoutTheEntryPointIsRefused)
{
    TempDir dir;
    const std::string junk = dir.file("bassjunk.so");
    std::ofstream(junk) << "not a shared object\n";
    struct Case {
        std::string file;
        int error;
    };
    const Case cases[] = {
        {"bassnoentry.so", BASS_ERROR_FILEFORM}, // a real .so, no entry point
        {junk, BASS_ERROR_FILEFORM},             // there, but no shared object
        {"bassqvmissing.so", BASS_ERROR_FILEOPEN},
        {dir.file("bassqvmissing.so"), BASS_ERROR_FILEOPEN},
        {"", BASS_ERROR_FILEOPEN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BASS_PluginLoad(c.file.c_str(), 0), 0u) << c.file;
        EXPECT_EQ(BASS_ErrorGetCode(), c.error) << c.file;
    }
    EXPECT_TRUE(audiolayer::loadedPlugins().empty());
    // A refused object is not left loaded.
    EXPECT_FALSE(isMapped(enctest::exeDir() + "/bassnoentry.so"));
}

TEST_F(AudioPluginTest, FreeWithZeroFreesEveryPluginOnceUnused)
{
    TempDir dir;
    const std::string copy = dir.file("bassqvtest2.so");
    std::filesystem::copy_file(enctest::exeDir() + "/bassqvtest.so", copy);
    HPLUGIN a = BASS_PluginLoad("bassqvtest.so", 0);
    HPLUGIN b = BASS_PluginLoad(copy.c_str(), 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    ASSERT_EQ(audiolayer::loadedPlugins().size(), 2u);

    // Something still decoding through a plug-in keeps it mapped after the free.
    std::shared_ptr<const QvAudioPluginInfo> held = audiolayer::loadedPlugins()[1].info;
    EXPECT_TRUE(BASS_PluginFree(0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_TRUE(audiolayer::loadedPlugins().empty());
    EXPECT_FALSE(isMapped(enctest::exeDir() + "/bassqvtest.so"));
    EXPECT_TRUE(isMapped(copy));
    EXPECT_STREQ(held->name, "qvtest");
    held.reset();
    EXPECT_FALSE(isMapped(copy));

    // Freeing all with nothing loaded is fine; a new load gets a new handle.
    EXPECT_TRUE(BASS_PluginFree(0));
    HPLUGIN c = BASS_PluginLoad("bassqvtest.so", 0);
    EXPECT_NE(c, 0u);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
}
