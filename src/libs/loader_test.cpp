// Which command loads which library, and what a missing one does: the built
// program end to end, watched by the dynamic loader itself (LD_DEBUG=files
// lists every object mapped, linked or opened later), and with a library
// name replaced by one that does not exist.
#include "libs/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "support.h"

namespace {

const char missing_file[] = "libpingolo-missing.so.0";

const char device_list[] =
    R"([{"id": "a", "name": "n", "model": "m", "owner": "Ich", "canPlaySound": true}])";

const char one_account[] = R"({"accounts": [
  {"apple_id": "anna@example.com", "password": "Anna pw 1", "verification": "none",
   "devices": []}]})";

// The families of libraries that only some commands may load, by file name.
const char* const watched[] = {"libcurl", "libssl", "libcrypto", "libsecret", "libglib",
                               "libgio",  "libtcl", "libtk",     "libX11"};

// The watched families among the objects the loader reported into `dir`.
std::set<std::string> loaded_families(const std::string& dir) {
  static const std::regex file_line(R"(file=(\S+) \[\d+\];)");
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), file_line), end; m != end; ++m) {
      std::string name = std::filesystem::path((*m)[1].str()).filename();
      for (const char* family : watched)
        if (name.starts_with(family)) found.insert(family);
    }
  }
  return found;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

enum class account { none, id_only, saved };

void prepare(const temp_dir& home, account setup) {
  if (setup == account::saved) save_account(home.path(), "anna@example.com", "Anna pw 1");
  if (setup == account::id_only) {
    // The Apple ID alone: the password is looked for in an empty keyring.
    make_private_directories(home / ".pingolo");
    write_file_atomically(home / ".pingolo/apple_id", "nobody@example.com");
  }
}

struct load_case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  account setup;
  std::set<std::string> loads;
};

TEST(LibraryLoading, CommandsLoadOnlyWhatTheyUse) {
  const std::set<std::string> none;
  const std::set<std::string> keychain = {"libsecret", "libglib", "libgio"};
  const std::set<std::string> service = {"libcurl",   "libssl",  "libcrypto",
                                         "libsecret", "libglib", "libgio"};
  const std::set<std::string> windows = {"libtcl", "libtk", "libX11"};
  const load_case cases[] = {
      {"apple_id, none saved", {"apple_id"}, "", account::none, none},
      {"apple_id, one saved", {"apple_id"}, "", account::id_only, none},
      {"format_list", {"format_list"}, device_list, account::none, none},
      {"json_error", {"json_error"}, R"({"error": "x"})", account::none, none},
      {"check without Apple ID", {"check"}, "", account::none, none},
      {"usage", {}, "", account::none, none},
      {"check without password", {"check"}, "", account::id_only, keychain},
      {"check against the service", {"check"}, "", account::saved, service},
      {"auth_interactive without display", {"auth_interactive"}, "", account::none, windows},
  };
  simulator sim(parse_json(one_account));
  for (const auto& c : cases) {
    // Asking the keychain needs the test keyring; apple_id only reads a file.
    if (c.loads.count("libsecret") && !have_keyring()) continue;
    temp_dir home, trace;
    prepare(home, c.setup);
    run_options options;
    options.input = c.input;
    options.env = {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", trace / "ld"}};
    options.unset_env = {"DISPLAY"};
    run_sandbox(c.args, home.path(), sim, options);
    EXPECT_EQ(joined(loaded_families(trace.path())), joined(c.loads)) << c.name;
  }
}

// Every library name replaced by one that can't be found: the commands that
// need none of them answer as always.
TEST(LibraryLoading, CheapCommandsRunWithoutAnyOfTheLibraries) {
  struct cheap_case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {"apple_id", {"apple_id"}, "", "\n"},
      {"format_list", {"format_list"}, device_list, "OWNERS:Ich\nIch:n:a:m:yes\n"},
      {"json_error", {"json_error"}, R"({"error": "x"})", "x\n"},
      {"check without Apple ID", {"check"}, "", "needs_auth\n"},
  };
  for (const auto& c : cases) {
    temp_dir home;
    run_options options;
    options.input = c.input;
    for (const char* v :
         {"PINGOLO_SANDBOX_LIBCURL", "PINGOLO_SANDBOX_LIBCRYPTO", "PINGOLO_SANDBOX_LIBSECRET",
          "PINGOLO_SANDBOX_LIBTCL", "PINGOLO_SANDBOX_LIBTK"})
      options.env.emplace_back(v, missing_file);
    auto r = run_sandbox_program(c.args, home.path(), options);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// One library taken away: the command that needs it ends with status 1 and
// one line naming it, never with an answer that passes for the service's.
TEST(LibraryLoading, MissingLibraryEndsItsCommandWithOneLine) {
  NEED_KEYRING();
  struct missing_case {
    const char* variable;
    std::vector<std::string> args;
  } cases[] = {
      {"PINGOLO_SANDBOX_LIBSECRET", {"check"}},
      {"PINGOLO_SANDBOX_LIBCURL", {"check"}},
      {"PINGOLO_SANDBOX_LIBCRYPTO", {"list"}},
      {"PINGOLO_SANDBOX_LIBCURL", {"play", "x"}},
      {"PINGOLO_SANDBOX_LIBTCL", {"auth_interactive"}},
      {"PINGOLO_SANDBOX_LIBTK", {"auth_interactive"}},
  };
  simulator sim(parse_json(one_account));
  for (const auto& c : cases) {
    std::string name = std::string(c.variable) + " " + c.args[0];
    temp_dir home;
    save_account(home.path(), "anna@example.com", "Anna pw 1");
    run_options options;
    options.env = {{c.variable, missing_file}};
    auto r = run_sandbox(c.args, home.path(), sim, options);
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(
        r.err.starts_with(std::string("pingolo: ") + missing_file + " kann nicht geladen werden ("))
        << name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
  }
}

TEST(Loader, ReportsWhyALibraryDoesNotOpen) {
  std::string why;
  EXPECT_EQ(libs::open_library(missing_file, why), nullptr);
  EXPECT_NE(why.find(missing_file), std::string::npos) << why;
}

// What a path may lead to. Something that is there but is no regular file is
// refused before the loader sees it (a FIFO would block it for good); a path
// that leads nowhere is the loader's to decide, as the Mac's system libraries
// are in the loader's shared cache and not on disk.
TEST(Loader, PathsTheLoaderDecidesAndPathsRefusedAtOnce) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlsym), &info), 0);
  ASSERT_TRUE(info.dli_fname && std::strchr(info.dli_fname, '/')) << info.dli_fname;
  const std::string real_library = info.dli_fname;
  temp_dir dir;
  const std::string fifo = dir / "libfifo.so", folder = dir / "libfolder.so",
                    link = dir / "liblink.so", dangling = dir / "libdangling.so",
                    missing = dir / "libmissing.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(real_library, link);
  std::filesystem::create_symlink(missing, dangling);
  const std::string refused = "keine regul\u00e4re Datei";
  const std::string no_file = ": cannot open shared object file: No such file or directory";
  const struct {
    const char* name;
    std::string path;
    bool opens;
    std::string why;
  } cases[] = {
      {"a library file", real_library, true, ""},
      {"a link to one", link, true, ""},
      {"nothing there: the loader says why", missing, false, missing + no_file},
      {"a link to nothing: the loader says why", dangling, false, dangling + no_file},
      {"a FIFO", fifo, false, refused},
      {"a folder", folder, false, refused},
      {"a device", "/dev/null", false, refused},
  };
  for (const auto& c : cases) {
    std::string why;
    void* handle = libs::open_library(c.path.c_str(), why);
    EXPECT_EQ(handle != nullptr, c.opens) << c.name << ": " << why;
    EXPECT_EQ(why, c.why) << c.name;
    if (handle) dlclose(handle);
  }
}

TEST(LoaderDeathTest, MissingFunctionEndsTheProgramNamingIt) {
  EXPECT_EXIT(libs::require_symbol(libs::library::crypto, "pingolo_no_such_function"),
              testing::ExitedWithCode(1),
              "^pingolo: .* kann nicht geladen werden \\(.*pingolo_no_such_function.*\\)");
}

// The stubs bear the libraries' own names (every one hands its call on
// through PINGOLO_REAL under its name): no executable may export one, or an
// opened library would call the stub in place of itself (see CMakeLists.txt).
TEST(LibraryLoading, ExecutablesExportNoStubs) {
#if defined(__APPLE__)
  GTEST_SKIP() << "macOS binds a library's calls to the library itself (two-level namespace)";
#else
  static const std::regex stub(R"(PINGOLO_REAL\(lib, (\w+)\))");
  std::set<std::string> stubs;
  for (const char* file : {"src/libs/curl.cpp", "src/libs/crypto.cpp", "src/libs/secret_linux.cpp",
                           "test/crypto_test_stubs.cpp"}) {
    std::ifstream in(std::string(PINGOLO_SOURCE_DIR) + "/" + file);
    ASSERT_TRUE(in) << file;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), stub), end; m != end; ++m)
      stubs.insert((*m)[1].str());
  }
  ASSERT_GT(stubs.size(), 30u);
  ASSERT_TRUE(stubs.count("curl_easy_init") && stubs.count("SRP_get_default_gN"));

  const std::string programs[] = {PINGOLO_BIN, PINGOLO_SANDBOX_BIN,
                                  std::filesystem::read_symlink("/proc/self/exe")};
  for (const auto& program : programs) {
    auto r = run_program({"nm", "-D", "--defined-only", "--format=posix", program});
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> exported;
    for (std::string line; std::getline(lines, line);) {
      std::string name = line.substr(0, line.find_first_of(" @"));
      if (stubs.count(name)) exported.push_back(name);
    }
    EXPECT_EQ(exported, std::vector<std::string>{}) << program;
  }
#endif
}

}  // namespace

namespace {

// A library file that would block the loader: named by path it is refused
// at once (only regular files are opened); found by the loader through
// LD_LIBRARY_PATH it blocks, and the command still answers at its deadline,
// in its usual form. A name holding a line break is reported on one line.
TEST(LibraryLoading, ALibraryThatBlocksEndsAtTheDeadline) {
  NEED_KEYRING();
  temp_dir libdir;
  const std::string fifo = libdir / "libpingolo-fifo.so.0";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  simulator sim(parse_json(one_account));
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string library;
    bool search;  // through LD_LIBRARY_PATH
    std::string out, err;
    int status;
    const char* variable = "PINGOLO_SANDBOX_LIBCURL";
  } cases[] = {
      {"list, the FIFO by path",
       {"list"},
       fifo,
       false,
       "",
       "pingolo: " + fifo + " kann nicht geladen werden (keine regul\u00e4re Datei)\n",
       1},
      {"list, the FIFO found by the loader",
       {"list"},
       "libpingolo-fifo.so.0",
       true,
       "{\"error\": \"Zeit\\u00fcberschreitung\"}\n",
       "pingolo: Frist abgelaufen, Befehl abgebrochen\n",
       0},
      {"play, the FIFO found by the loader",
       {"play", "x"},
       "libpingolo-fifo.so.0",
       true,
       "error:Zeit\u00fcberschreitung\n",
       "pingolo: Frist abgelaufen, Befehl abgebrochen\n",
       0},
      {"check, the FIFO found by the loader",
       {"check"},
       "libpingolo-fifo.so.0",
       true,
       "needs_auth\n",
       "pingolo: Frist abgelaufen, Befehl abgebrochen\n",
       0},
      {"auth_interactive, the FIFO found by the loader as Tcl",
       {"auth_interactive"},
       "libpingolo-fifo.so.0",
       true,
       "error:Zeit\u00fcberschreitung\n",
       "pingolo: Frist abgelaufen, Befehl abgebrochen\n",
       0,
       "PINGOLO_SANDBOX_LIBTCL"},
      {"a name with a line break",
       {"check"},
       "/nowhere/lib\ncurl.so",
       false,
       "",
       "pingolo: /nowhere/lib curl.so kann nicht geladen werden (/nowhere/lib curl.so: "
       "cannot open shared object file: No such file or directory)\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home;
    save_account(home.path(), "anna@example.com", "Anna pw 1");
    run_options options;
    options.env = {{c.variable, c.library}, {"PINGOLO_SANDBOX_DEADLINE_MS", "1000"}};
    if (c.search) options.env.emplace_back("LD_LIBRARY_PATH", libdir.path());
    options.timeout_ms = 20000;
    auto r = run_sandbox(c.args, home.path(), sim, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
