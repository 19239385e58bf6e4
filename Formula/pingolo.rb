# Pingolo for Homebrew, from a tap of the project's own repository:
#   brew tap pingolo/pingolo https://github.com/pingolo/pingolo
#   brew install --HEAD pingolo/pingolo/pingolo
# Built and tested on Apple silicon with macOS 15 and macOS 26. macOS 14, the
# oldest release Homebrew's tcl-tk@8 is built for and the program's deployment
# target, is only not refused: nothing tests it, and Homebrew no longer
# supports it (Tier 3 since September 2026).
class Pingolo < Formula
  desc "Command-line back end of an AppleScript app for iCloud Find My"
  homepage "https://github.com/pingolo/pingolo"
  license "MIT"
  head "https://github.com/pingolo/pingolo.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on arch: :arm64
  depends_on macos: :sonoma
  depends_on "openssl@3"
  depends_on "tcl-tk@8"

  # The system's libcurl, opened from the dynamic loader's shared cache.
  uses_from_macos "curl"

  def install
    prefixes = [formula_opt_prefix("tcl-tk@8"), formula_opt_prefix("openssl@3")].join(";")
    # No ccache inside Homebrew's build sandbox, whatever the user has installed.
    system "cmake", "-S", ".", "-B", "build", "-DPINGOLO_TESTS=OFF", "-DPINGOLO_CCACHE=OFF",
           "-DCMAKE_PREFIX_PATH=#{prefixes}", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    list = '[{"id": "a", "name": "n", "model": "m", "owner": "Ich", "canPlaySound": true}]'
    assert_equal "OWNERS:Ich\nIch:n:a:m:yes\n", pipe_output("#{bin}/pingolo format_list", list, 0)
    assert_equal "?\n", pipe_output("#{bin}/pingolo json_error", list, 0)
    assert_equal "offline\n", pipe_output("#{bin}/pingolo json_error", '{"error": "offline"}', 0)
    # No Apple ID saved: answered without the network, the keychain or a window.
    ENV["HOME"] = testpath
    assert_equal "needs_auth\n", shell_output("#{bin}/pingolo check")
    assert_path_exists testpath/".pingolo/session"
  end
end
