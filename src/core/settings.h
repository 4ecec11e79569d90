// Process-wide settings: read once at start into an immutable snapshot that is passed to every
// manager. Every fixed path has an environment override of the same name, for development and
// tests; in production the documented defaults apply. The two directory names inside every home
// (".media", ".oneway-sync") are not paths of this machine and have no override.
#pragma once

#include <chrono>
#include <string>

namespace semsearch {

// The build version, set at build time ("0.2.19" for this build).
const char* Version();

struct Settings {
  std::string app_id;                   // KESTROW_APP_ID; only used to form the sibling addresses
  std::string port = "8070";            // APP_PORT_KSTAPP
  std::string rag_address;              // APP_RAG_ADDRESS: text chunk-and-embed service, "host:3001"
  std::string jieba_address;            // APP_JIEBA_ADDRESS: keyword service, "host:5000"
  std::string video_rag_address;        // APP_VIDEO_RAG_ADDRESS: video-RAG service, "host:3000"
  std::string videorag_cache_dir = "/kstapp/var/videorag/";   // APP_VIDEORAG_CACHE_DIR
  std::string user_home_dir = "/kstapp/run/mnt/home/";        // APP_USER_HOME_DIR
  std::string external_mount_dir = "/kstapp/run/mnt/media";   // APP_External_Mount_DIR
  std::string filedisk_external_dir = ".media";               // APP_FILEDISK_EXTERNAL_DIR (fixed)
  std::string filedisk_onewaysync_dir = ".oneway-sync";       // APP_FILEDISK_ONEWAYSYNC_DIR (fixed)
  std::string scripts_dir = "/kstapp/pkg/content/scripts";    // APP_SCRIPTS_DIR
  std::string devshell_marker = "/kstapp/pkg/devshell";       // APP_DEVSHELL_MARKER

  // Platform gateway.
  std::string gateway_ca_path = "/kstapp/run/certs/box.crt";        // APP_GATEWAY_CA_PATH
  std::string gateway_key_path = "/kstapp/run/certs/app.key";       // APP_GATEWAY_KEY_PATH
  std::string gateway_cert_path = "/kstapp/run/certs/app.crt";      // APP_GATEWAY_CERT_PATH
  std::string gateway_socket = "unix:///kstapp/run/sys/kst-apis.socket";  // APP_GATEWAY_SOCKET
  std::string gateway_plaintext_address;  // KSTAPP_API_GATEWAY_ADDRESS (plaintext when set)

  // Database. The password has no built-in value.
  std::string db_host = "localhost";    // DB_HOST
  std::string db_port = "5432";         // DB_PORT
  std::string db_user = "postgres";     // DB_USER
  std::string db_password;              // DB_PASSWORD
  std::string db_name = "postgres";     // DB_NAME

  // API key sent to the model services; a placeholder unless configured. Never logged.
  std::string model_api_key = "sk-1234";  // MODEL_API_KEY

  // Time limits of the calls to the model services, in seconds (fractions allowed). The connect
  // limit holds for every call; the overall limits fit the work of each endpoint.
  std::chrono::milliseconds model_connect_timeout{std::chrono::seconds(10)};   // APP_MODEL_CONNECT_TIMEOUT
  std::chrono::milliseconds text_embed_timeout{std::chrono::minutes(10)};      // APP_TEXT_EMBED_TIMEOUT
  std::chrono::milliseconds image_embed_timeout{std::chrono::minutes(2)};      // APP_IMAGE_EMBED_TIMEOUT
  std::chrono::milliseconds ocr_timeout{std::chrono::minutes(2)};              // APP_OCR_TIMEOUT
  std::chrono::milliseconds video_process_timeout{std::chrono::minutes(60)};   // APP_VIDEO_PROCESS_TIMEOUT

  // The build version this snapshot was made with (normally Version()).
  std::string version = Version();

  // Reads the environment over the defaults above.
  static Settings FromEnvironment();

  // The libpq key/value connection string (host, port, user, password, dbname, sslmode,
  // TimeZone, in that order). Contains the password: never log it.
  std::string DatabaseConnectionString() const;
};

// True when the version contains "-nightly", or else when a regular file (not a directory) exists
// at the development marker path. Evaluated on each call, never cached.
bool IsDevshell(const Settings& settings);

// True only for nightly builds (the marker file does not count).
bool IsNightly(const Settings& settings);

// Reads an environment variable at the moment of use; unset gives "".
std::string Getenv(const char* name);

}  // namespace semsearch
