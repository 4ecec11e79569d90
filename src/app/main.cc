// semsearch: semantic search over the files in the users' home directories.
// Configuration comes from the environment only; no command-line arguments are read.
#include "app/server.h"
#include "core/settings.h"

int main() {
  const semsearch::Settings settings = semsearch::Settings::FromEnvironment();
  return semsearch::app::Run(settings);
}
