#include "data_folder.h"

#include "files.h"

std::string DATA_DIR;
std::string SESSION_DIR;
std::string ID_FILE;
std::string CACHE_FILE;
const std::string KEYCHAIN_SERVICE = "Pingolo";

void set_data_paths(const std::string& home) {
  DATA_DIR = home + "/.pingolo";
  SESSION_DIR = DATA_DIR + "/session";
  ID_FILE = DATA_DIR + "/apple_id";
  CACHE_FILE = DATA_DIR + "/devices_cache.json";
}

void create_data_folder() {
  // 0700: the session tokens live below. A missing home stays missing:
  // creating it (or its parents) is not this program's business.
  make_private_directory(DATA_DIR);
  make_private_directory(SESSION_DIR);
}
