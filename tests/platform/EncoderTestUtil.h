// Test helpers for the encoder tests: generated tones, temporary folders and
// decoding a file back through the system's ffmpeg/ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace enctest {

inline std::string exeDir()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A folder of its own under /tmp, with a blank in its name so that every
// path built in it needs quoting; removed with the object.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qv enc XXXXXX";
        char *d = ::mkdtemp(tmpl);
        if (d)
            m_path = d;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Interleaved 16-bit sine of `freq` Hz, the same on every channel.
inline std::vector<int16_t> tone16(int rate, int chans, double freq, double seconds,
                                   double amp = 0.5)
{
    size_t frames = size_t(rate * seconds);
    std::vector<int16_t> pcm(frames * size_t(chans));
    for (size_t i = 0; i < frames; ++i) {
        auto v = int16_t(std::lround(amp * 32767.0 * std::sin(2 * M_PI * freq * double(i) / rate)));
        for (int c = 0; c < chans; ++c)
            pcm[i * size_t(chans) + size_t(c)] = v;
    }
    return pcm;
}

inline std::vector<float> toneFloat(int rate, int chans, double freq, double seconds,
                                    double amp = 0.5)
{
    size_t frames = size_t(rate * seconds);
    std::vector<float> pcm(frames * size_t(chans));
    for (size_t i = 0; i < frames; ++i) {
        auto v = float(amp * std::sin(2 * M_PI * freq * double(i) / rate));
        for (int c = 0; c < chans; ++c)
            pcm[i * size_t(chans) + size_t(c)] = v;
    }
    return pcm;
}

inline std::string shellQuote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

inline std::string runCapture(const std::string &cmd)
{
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// The file decoded by ffmpeg to mono 16-bit at `rate`; empty when it does not decode.
inline std::vector<int16_t> decodeMono(const std::string &path, int rate)
{
    std::string raw = runCapture("ffmpeg -nostdin -v quiet -i " + shellQuote(path) +
                                 " -f s16le -ac 1 -ar " + std::to_string(rate) + " - 2>/dev/null");
    std::vector<int16_t> s(raw.size() / 2);
    if (!s.empty())
        std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// One field of ffprobe's description of the first audio stream or the format
// ("stream=channels", "format=format_name").
inline std::string probe(const std::string &path, const std::string &entry)
{
    std::string out = runCapture("ffprobe -v quiet -select_streams a:0 -show_entries " + entry +
                                 " -of default=nw=1:nk=1 " + shellQuote(path) + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Frequency of a steady tone from its rising zero crossings, skipping the
// first and last tenth (encoder start-up and padding).
inline double toneFrequency(const std::vector<int16_t> &s, int rate)
{
    size_t from = s.size() / 10, to = s.size() - s.size() / 10;
    size_t first = 0, last = 0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return double(crossings - 1) * rate / double(last - first);
}

} // namespace enctest
