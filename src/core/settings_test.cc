/*
 * Checks Settings in two ways: the devshell and nightly tests against a marker path inside a
 * per-test temporary directory, and FromEnvironment against environment variables set just before
 * each call. Tests that change the environment remove their variables again, because
 * FromEnvironment reads the whole process environment and later tests would otherwise see those
 * values.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace semsearch {
namespace {

namespace fs = std::filesystem;

class DevshellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps this directory apart from one made by another test binary running at
    // the same time.
    dir_ = fs::temp_directory_path() / ("devshell-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Pointing the marker into the fresh directory makes its presence depend only on what each
    // test creates.
    settings_.devshell_marker = (dir_ / "devshell").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  Settings settings_;
};

TEST_F(DevshellTest, NoMarkerAndReleaseVersionIsNotDevshell) {
  settings_.version = "0.2.19";
  EXPECT_FALSE(IsDevshell(settings_));
}

TEST_F(DevshellTest, RegularMarkerFileIsDevshell) {
  settings_.version = "0.2.19";
  std::ofstream(settings_.devshell_marker) << "";
  EXPECT_TRUE(IsDevshell(settings_));
  EXPECT_FALSE(IsNightly(settings_));
}

TEST_F(DevshellTest, DirectoryAtMarkerPathIsNotDevshell) {
  settings_.version = "0.2.19";
  // IsDevshell requires S_ISREG, so a directory at the marker path does not count.
  fs::create_directory(settings_.devshell_marker);
  EXPECT_FALSE(IsDevshell(settings_));
}

TEST_F(DevshellTest, NightlyVersionIsDevshellWithoutMarker) {
  // Any version containing "-nightly" counts, whatever follows it.
  settings_.version = "0.2.19-nightly.3";
  EXPECT_TRUE(IsDevshell(settings_));
  EXPECT_TRUE(IsNightly(settings_));
}

TEST_F(DevshellTest, EvaluatedOnEveryCall) {
  settings_.version = "0.2.19";
  EXPECT_FALSE(IsDevshell(settings_));
  // The second call sees the file created after the first, because IsDevshell stats the path on
  // every call.
  std::ofstream(settings_.devshell_marker) << "";
  EXPECT_TRUE(IsDevshell(settings_));
}

TEST(SettingsTest, DefaultsAndOverrides) {
  ::unsetenv("APP_PORT_KSTAPP");
  ::unsetenv("KESTROW_APP_ID");
  ::setenv("APP_USER_HOME_DIR", "/tmp/homes/", 1);
  // With KESTROW_APP_ID unset, the sibling addresses are still built, from an empty application
  // id.
  Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.port, "8070");
  EXPECT_EQ(s.user_home_dir, "/tmp/homes/");
  EXPECT_EQ(s.external_mount_dir, "/kstapp/run/mnt/media");
  EXPECT_EQ(s.filedisk_external_dir, ".media");
  EXPECT_EQ(s.filedisk_onewaysync_dir, ".oneway-sync");
  // Sibling addresses are formed even without an application id, with their fixed ports.
  EXPECT_TRUE(s.rag_address.ends_with(":3001"));
  EXPECT_TRUE(s.jieba_address.ends_with(":5000"));
  EXPECT_TRUE(s.video_rag_address.ends_with(":3000"));
  // Ties the test to the build version set at build time.
  EXPECT_EQ(std::string(Version()), "0.2.19");
  ::unsetenv("APP_USER_HOME_DIR");
}

// Every environment name reaches its own setting; an empty value keeps the default.
TEST(SettingsTest, EachEnvironmentNameSetsItsSetting) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop check each environment name against its own field.
    std::string Settings::*field;
  };
  const Case cases[] = {
      {"APP_PORT_KSTAPP", &Settings::port},
      {"APP_VIDEORAG_CACHE_DIR", &Settings::videorag_cache_dir},
      {"APP_USER_HOME_DIR", &Settings::user_home_dir},
      {"APP_External_Mount_DIR", &Settings::external_mount_dir},
      {"APP_SCRIPTS_DIR", &Settings::scripts_dir},
      {"APP_RAG_ADDRESS", &Settings::rag_address},
      {"APP_JIEBA_ADDRESS", &Settings::jieba_address},
      {"APP_VIDEO_RAG_ADDRESS", &Settings::video_rag_address},
      {"KSTAPP_API_GATEWAY_ADDRESS", &Settings::gateway_plaintext_address},
      {"DB_HOST", &Settings::db_host},
      {"DB_PASSWORD", &Settings::db_password},
  };
  // The defaults are read from the environment as it stands, so the empty-value check compares
  // against whatever the test started with.
  const Settings defaults = Settings::FromEnvironment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.name, "value-of-test", 1);
    EXPECT_EQ(Settings::FromEnvironment().*(c.field), "value-of-test");
    ::setenv(c.name, "", 1);
    // Override ignores an empty value, so this must give the same field as the defaults.
    EXPECT_EQ(Settings::FromEnvironment().*(c.field), defaults.*(c.field));
    ::unsetenv(c.name);
  }
}

// The directory names inside a home are fixed, whatever the environment says.
TEST(SettingsTest, HomeDirectoryNamesAreFixed) {
  ::setenv("APP_FILEDISK_EXTERNAL_DIR", "elsewhere", 1);
  ::setenv("APP_FILEDISK_ONEWAYSYNC_DIR", "elsewhere", 1);
  // FromEnvironment never reads these two names, so the fixed values remain.
  Settings s = Settings::FromEnvironment();
  ::unsetenv("APP_FILEDISK_EXTERNAL_DIR");
  ::unsetenv("APP_FILEDISK_ONEWAYSYNC_DIR");
  EXPECT_EQ(s.filedisk_external_dir, ".media");
  EXPECT_EQ(s.filedisk_onewaysync_dir, ".oneway-sync");
}

TEST(SettingsTest, SiblingAddressesNameServiceAndApplication) {
  ::setenv("KESTROW_APP_ID", "app42", 1);
  Settings s = Settings::FromEnvironment();
  ::unsetenv("KESTROW_APP_ID");
  struct Case {
    std::string address, service, port;
  };
  for (const Case& c : {Case{s.rag_address, "backend_rag", ":3001"},
                        Case{s.jieba_address, "backend_jieba", ":5000"},
                        Case{s.video_rag_address, "backend_videorag", ":3000"}}) {
    SCOPED_TRACE(c.service);
    EXPECT_NE(c.address.find(c.service), std::string::npos) << c.address;
    EXPECT_NE(c.address.find("app42"), std::string::npos) << c.address;
    EXPECT_TRUE(c.address.ends_with(c.port)) << c.address;
    // Addresses are plain host:port; the rag one, for example, contains "backend_rag" and "app42"
    // and ends in ":3001".
    EXPECT_EQ(c.address.find("://"), std::string::npos) << c.address;  // no scheme
  }
}

TEST(SettingsTest, ConnectionStringKeysInOrderAndQuoted) {
  Settings s;
  s.db_host = "db";
  s.db_password = "it's";
  // QuoteConnValue wraps each value in single quotes and puts a backslash before any quote or
  // backslash, so it's becomes 'it\'s'; sslmode and TimeZone are appended unquoted.
  EXPECT_EQ(s.DatabaseConnectionString(),
            "host='db' port='5432' user='postgres' password='it\\'s' dbname='postgres' "
            "sslmode=disable TimeZone=Asia/Shanghai");
}

TEST(SettingsTest, ModelServiceTimeLimits) {
  using std::chrono::milliseconds;
  Settings defaults = Settings::FromEnvironment();
  EXPECT_EQ(defaults.model_connect_timeout, milliseconds(10000));
  EXPECT_EQ(defaults.text_embed_timeout, milliseconds(600000));
  EXPECT_EQ(defaults.image_embed_timeout, milliseconds(120000));
  EXPECT_EQ(defaults.ocr_timeout, milliseconds(120000));
  EXPECT_EQ(defaults.video_process_timeout, milliseconds(3600000));
  struct Case {
    const char* name;
    const char* value;
    milliseconds Settings::*field;
    milliseconds want;
  } cases[] = {
      {"APP_MODEL_CONNECT_TIMEOUT", "2.5", &Settings::model_connect_timeout, milliseconds(2500)},
      {"APP_TEXT_EMBED_TIMEOUT", "30", &Settings::text_embed_timeout, milliseconds(30000)},
      {"APP_IMAGE_EMBED_TIMEOUT", "0.25", &Settings::image_embed_timeout, milliseconds(250)},
      {"APP_OCR_TIMEOUT", "7", &Settings::ocr_timeout, milliseconds(7000)},
      {"APP_VIDEO_PROCESS_TIMEOUT", "7200", &Settings::video_process_timeout, milliseconds(7200000)},
      // Not a positive number of seconds: the default stays.
      {"APP_TEXT_EMBED_TIMEOUT", "0", &Settings::text_embed_timeout, milliseconds(600000)},
      {"APP_OCR_TIMEOUT", "-3", &Settings::ocr_timeout, milliseconds(120000)},
      {"APP_MODEL_CONNECT_TIMEOUT", "10s", &Settings::model_connect_timeout, milliseconds(10000)},
  };
  // Each value becomes seconds*1000+0.5, truncated: "2.5" gives 2500.5, so 2500 ms, and "0.25"
  // gives 250 ms; "0" and "-3" fail the positive check and "10s" leaves a character after strtod,
  // so the defaults stay.
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    Settings s = Settings::FromEnvironment();
    ::unsetenv(c.name);
    EXPECT_EQ(s.*(c.field), c.want) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace semsearch
