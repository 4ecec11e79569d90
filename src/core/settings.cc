#include "core/settings.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/version.h"

namespace semsearch {
namespace {

void Override(std::string& field, const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') field = value;
}

// A positive number of seconds (fractions allowed); anything else keeps the default.
void OverrideSeconds(std::chrono::milliseconds& field, const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return;
  char* end = nullptr;
  double seconds = std::strtod(value, &end);
  if (end == value || *end != '\0' || !(seconds > 0) || seconds > 1e7) return;
  field = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

// Quotes a libpq key/value value: single quotes, with backslash and quote escaped.
std::string QuoteConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// Sibling services are published by the platform under a host name made of the service name and
// the application id inside the platform's internal application domain.
std::string SiblingAddress(const std::string& service, const std::string& app_id, int port) {
  return service + "-" + app_id + ".app.kstapp.internal:" + std::to_string(port);
}

}  // namespace

const char* Version() { return SEMSEARCH_BUILD_VERSION; }

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Settings Settings::FromEnvironment() {
  Settings s;
  s.app_id = Getenv("KESTROW_APP_ID");
  s.rag_address = SiblingAddress("backend_rag", s.app_id, 3001);
  s.jieba_address = SiblingAddress("backend_jieba", s.app_id, 5000);
  s.video_rag_address = SiblingAddress("backend_videorag", s.app_id, 3000);
  Override(s.port, "APP_PORT_KSTAPP");
  Override(s.rag_address, "APP_RAG_ADDRESS");
  Override(s.jieba_address, "APP_JIEBA_ADDRESS");
  Override(s.video_rag_address, "APP_VIDEO_RAG_ADDRESS");
  Override(s.videorag_cache_dir, "APP_VIDEORAG_CACHE_DIR");
  Override(s.user_home_dir, "APP_USER_HOME_DIR");
  Override(s.external_mount_dir, "APP_External_Mount_DIR");
  // The two directory names inside every home are fixed: they are part of what users' stored
  // settings mean, so no environment value changes them.
  Override(s.scripts_dir, "APP_SCRIPTS_DIR");
  Override(s.devshell_marker, "APP_DEVSHELL_MARKER");
  Override(s.gateway_ca_path, "APP_GATEWAY_CA_PATH");
  Override(s.gateway_key_path, "APP_GATEWAY_KEY_PATH");
  Override(s.gateway_cert_path, "APP_GATEWAY_CERT_PATH");
  Override(s.gateway_socket, "APP_GATEWAY_SOCKET");
  Override(s.gateway_plaintext_address, "KSTAPP_API_GATEWAY_ADDRESS");
  Override(s.db_host, "DB_HOST");
  Override(s.db_port, "DB_PORT");
  Override(s.db_user, "DB_USER");
  Override(s.db_password, "DB_PASSWORD");
  Override(s.db_name, "DB_NAME");
  Override(s.model_api_key, "MODEL_API_KEY");
  OverrideSeconds(s.model_connect_timeout, "APP_MODEL_CONNECT_TIMEOUT");
  OverrideSeconds(s.text_embed_timeout, "APP_TEXT_EMBED_TIMEOUT");
  OverrideSeconds(s.image_embed_timeout, "APP_IMAGE_EMBED_TIMEOUT");
  OverrideSeconds(s.ocr_timeout, "APP_OCR_TIMEOUT");
  OverrideSeconds(s.video_process_timeout, "APP_VIDEO_PROCESS_TIMEOUT");
  return s;
}

std::string Settings::DatabaseConnectionString() const {
  return "host=" + QuoteConnValue(db_host) + " port=" + QuoteConnValue(db_port) +
         " user=" + QuoteConnValue(db_user) + " password=" + QuoteConnValue(db_password) +
         " dbname=" + QuoteConnValue(db_name) + " sslmode=disable TimeZone=Asia/Shanghai";
}

bool IsNightly(const Settings& settings) {
  return settings.version.find("-nightly") != std::string::npos;
}

bool IsDevshell(const Settings& settings) {
  if (IsNightly(settings)) return true;
  struct stat st {};
  return ::stat(settings.devshell_marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace semsearch
