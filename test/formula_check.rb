# The Homebrew formula (Formula/pingolo.rb) held to what the Mac route needs,
# without Homebrew: the file is loaded against a stand-in of the formula
# language that records what it declares. Run as `ruby test/formula_check.rb
# SOURCE_DIR` (a ctest test); `ruby -c` runs first, so a syntax error is
# reported as such.
#
# Checked: the fields Homebrew requires (desc, homepage, a source), the MIT
# licence of the LICENSE file, the libraries the program opens at run time as
# dependencies and the build tools as build-only ones, Apple silicon and the
# macOS floor, which must be the build's CMAKE_OSX_DEPLOYMENT_TARGET and the
# macOS check's target in .ci/run, tests and ccache off in the build, and a test
# block that runs the filters and an offline check.
#
# Then Homebrew's own formula cops, which `brew audit --strict` turns into
# problems, run on the file through homebrew-style (STYLE_TOOL, the second
# argument: ../shared/homebrew-style/run beside the checkout). Where it is not
# there (a Mac runner, a checkout on its own) the cops are left out with a note,
# unless PINGOLO_REQUIRE_HOMEBREW_STYLE=1 (set by .ci/run) makes that a failure.

root = ARGV.fetch(0) { File.expand_path("..", __dir__) }
style_tool = ARGV.fetch(1) { File.expand_path("../shared/homebrew-style/run", root) }
formula_file = File.join(root, "Formula/pingolo.rb")
abort "formula_check: ruby -c #{formula_file} failed" unless system("ruby", "-c", formula_file,
                                                                     out: File::NULL)

# Homebrew's names for macOS versions, by major version.
MACOS = { monterey: 12, ventura: 13, sonoma: 14, sequoia: 15, tahoe: 26 }.freeze

# Records what the formula class declares.
class Formula
  class << self
    attr_reader :fields, :dependencies, :system_dependencies, :test_block

    def inherited(subclass)
      super
      subclass.instance_variable_set(:@fields, {})
      subclass.instance_variable_set(:@dependencies, [])
      subclass.instance_variable_set(:@system_dependencies, [])
    end

    %i[desc homepage url sha256 license version].each do |name|
      define_method(name) { |value, **_options| @fields[name] = value }
    end

    def head(value, **options)
      @fields[:head] = [value, options]
    end

    def depends_on(requirement)
      @dependencies << requirement
    end

    def uses_from_macos(name, **_options)
      @system_dependencies << name
    end

    def test(&block)
      @test_block = block
    end
  end
end

load formula_file
formula = Object.const_get(:Pingolo)
problems = []
expect = ->(ok, what) { problems << what unless ok }

fields = formula.fields
%i[desc homepage].each { |name| expect.call(fields[name].is_a?(String) && !fields[name].empty?, "no #{name}") }
expect.call(fields[:url] || fields[:head], "no source (url or head)")
licence = File.file?(File.join(root, "LICENSE")) ? File.read(File.join(root, "LICENSE")) : ""
expect.call(licence.start_with?("MIT License\n") && licence.include?("The Pingolo authors"),
            "LICENSE is not the MIT licence of the Pingolo authors")
expect.call(fields[:license] == "MIT", "license #{fields[:license].inspect}, want \"MIT\" as in LICENSE")

runtime = formula.dependencies.grep(String)
build = formula.dependencies.grep(Hash).flat_map { |h| h.select { |_k, v| v == :build }.keys }
platform = formula.dependencies.grep(Hash).reduce({}) { |all, h| all.merge(h.reject { |_k, v| v == :build }) }
expect.call(runtime.sort == ["openssl@3", "tcl-tk@8"].sort,
            "run-time dependencies #{runtime.inspect}, want openssl@3 and tcl-tk@8")
expect.call(build.sort == %w[cmake nlohmann-json pkgconf],
            "build-only dependencies #{build.inspect}, want cmake, nlohmann-json, pkgconf")
expect.call(platform[:arch] == :arm64, "arch #{platform[:arch].inspect}, want :arm64")
floor = MACOS[platform[:macos]]
expect.call(floor, "macOS floor #{platform[:macos].inspect} unknown")
expect.call(formula.system_dependencies == ["curl"], "uses_from_macos #{formula.system_dependencies.inspect}, want curl")

# The same floor wherever the build states one.
cmake = File.read(File.join(root, "CMakeLists.txt"))
target = cmake[/set\(CMAKE_OSX_DEPLOYMENT_TARGET (\d+)\.0 /, 1]
expect.call(target && target.to_i == floor,
            "CMAKE_OSX_DEPLOYMENT_TARGET #{target.inspect}.0, the formula's floor is #{floor}")
ci = File.read(File.join(root, ".ci/run"))
targets = ci.scan(/--target (\S+)/).flatten
expect.call(targets == ["arm64-apple-macos#{floor}"],
            ".ci/run checks #{targets.inspect}, want arm64-apple-macos#{floor}")

source = File.read(formula_file)
install = source[/def install\n(.*?)\n  end\n/m, 1].to_s
expect.call(install.include?("-DPINGOLO_TESTS=OFF"), "the build does not turn the tests off")
expect.call(install.include?("-DPINGOLO_CCACHE=OFF"), "the build does not turn ccache off")
expect.call(formula.test_block, "no test block")
test_text = source[/test do\n(.*?)\n  end\n/m, 1].to_s
%w[format_list json_error check].each do |command|
  expect.call(test_text.include?("pingolo #{command}"), "the test block does not run #{command}")
end

cops = "Homebrew's formula cops"
if File.executable?(style_tool)
  if system(style_tool, formula_file)
    cops += " find no offense"
  else
    problems << "#{cops} (#{style_tool}) report offenses or could not run: see above"
  end
elsif ENV["PINGOLO_REQUIRE_HOMEBREW_STYLE"] == "1"
  problems << "#{cops} can't run: no #{style_tool}"
else
  cops += " not run (no #{style_tool})"
end

if problems.empty?
  puts "formula_check: Formula/pingolo.rb is complete (Apple silicon, macOS #{floor}); #{cops}"
else
  problems.each { |p| warn "formula_check: #{p}" }
  exit 1
end
