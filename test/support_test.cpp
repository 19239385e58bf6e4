// The services every test process has to itself under test/with-services, so
// that tests run side by side: a keyring and a display (with its clipboard)
// that no other test process sees.
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "gui_driver.h"

namespace {

const char child_marker[] = "PINGOLO_TEST_SERVICES_CHILD";

std::optional<std::string> lookup(const std::string& account) {
  auto r = run_program(
      {"secret-tool", "lookup", "service", "pingolo-services-test", "account", account});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

void store(const std::string& account, const std::string& password) {
  run_options options;
  options.input = password;
  auto r = run_program({"secret-tool", "store", "--label=test", "service", "pingolo-services-test",
                        "account", account},
                       options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A new test process started the way ctest starts one inside
// test/with-services (no display of its own yet, a folder for its services),
// running the child's side of the test below; its report after GoogleTest's
// own lines.
std::string run_child(const std::string& services) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test binary");
  self[n] = '\0';
  run_options options;
  options.env = {{"PINGOLO_TEST_SERVICES", services}, {child_marker, "1"}};
  options.unset_env = {"DISPLAY"};
  auto r = run_program(
      {self, "--gtest_filter=TestServices.EachTestProcessHasItsOwnKeyringAndDisplay"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string report;
  for (const auto& line : gui::lines_of(r.out))
    if (line.rfind("child: ", 0) == 0) report += line + "\n";
  return report;
}

TEST(TestServices, EachTestProcessHasItsOwnKeyringAndDisplay) {
  if (std::getenv(child_marker)) {
    // The child: what it finds of the parent's keychain item and clipboard,
    // then an item of its own under the same name.
    ASSERT_TRUE(have_keyring());
    std::printf("child: keychain item %s\n", lookup("item").value_or("absent").c_str());
    store("item", "child's password");
    ASSERT_TRUE(have_display());
    auto clip = run_program({"xclip", "-selection", "clipboard", "-o"});
    std::printf("child: clipboard %s\n", clip.status == 0 ? clip.out.c_str() : "empty");
    return;
  }
  NEED_KEYRING();
  NEED_DISPLAY();
  store("item", "parent's password");
  gui::clipboard clipboard("parent's clipboard");
  temp_dir services;
  // Twice: the second child does not see the first one's item either.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run_child(services.path()), "child: keychain item absent\nchild: clipboard empty\n");
  EXPECT_EQ(lookup("item"), "parent's password");
}

}  // namespace
