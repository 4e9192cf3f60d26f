// The shared settings' defaults and the rule that an empty administrator password matches nothing.
#include "BaseVariables.h"

#include <gtest/gtest.h>

// Reads the shared settings as they stand before anything is assigned, then sets a password for a
// round of exact-match checks and clears it again, since the global outlives the test.
TEST(BaseVariables, DefaultsAndAdminPassword) {
    EXPECT_EQ(DBUser, QStringLiteral("vormak"));
    EXPECT_TRUE(RegistrySubKey.isEmpty());
    EXPECT_FALSE(UseProgressColor);
    EXPECT_EQ(ProgressColor, 0xF9CA90u);
    EXPECT_EQ(DefaultConnection, nullptr);
    EXPECT_EQ(GridsConfigFile, QStringLiteral("GridsConfig.ini"));

    ASSERT_TRUE(AdminPassword.isEmpty()) << "no password is built in";
    for (const char *typed : {"", " ", "vormak", "admin"})
        EXPECT_FALSE(MatchesAdminPassword(QString::fromUtf8(typed))) << typed;

    AdminPassword = QStringLiteral("s3cret");
    EXPECT_TRUE(MatchesAdminPassword(QStringLiteral("s3cret")));
    // One character short, one too many, other case, last character changed, password doubled.
    for (const char *typed : {"", "s3cre", "s3cret!", "S3CRET", "s3crex", "s3crets3cret"})
        EXPECT_FALSE(MatchesAdminPassword(QString::fromUtf8(typed))) << typed;
    AdminPassword.clear();
}
