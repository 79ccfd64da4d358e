# Homebrew formula for print-agent, in a tap's layout (Formula/ at the top of the tap).
#
# scripts/release.sh writes dist/Formula/print-agent.rb from this file, with `url` set to the
# release's source tarball under PA_RELEASE_URL and `sha256` to that tarball's digest; publish
# that copy in the tap (docs/deploy.md). Users then install with:
#   brew tap <org>/print-agent <tap git url>
#   brew install print-agent
#   brew services start print-agent
class PrintAgent < Formula
  desc "Receives files from a print server over mutual TLS 1.3 and prints them through CUPS"
  homepage "https://print-agent.example.com/"
  url "https://print-agent.example.com/releases/print-agent-0.1.0.tar.gz"
  sha256 "FILL_IN_THE_SHA256_OF_THE_RELEASE_TARBALL"
  license "MIT"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "fmt"
  # The sources are C++23. The oldest Apple compiler that builds them is Apple clang 15 (Xcode 15
  # or its Command Line Tools), which needs macOS 13.5; Homebrew refuses older systems up front
  # rather than failing halfway through the build. Older Macs (macOS 11 and later) and MDM installs
  # use the universal tarball, which needs no compiler.
  depends_on macos: :ventura
  depends_on "openssl@3"
  depends_on "tomlplusplus"

  fails_with :clang do
    build 1499
    cause "needs the C++23 support of Apple clang 15 (Xcode 15) or later"
  end

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DPA_BUILD_TESTS=OFF",
           *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    # The sample becomes the configuration unless one exists already (Homebrew then keeps the
    # existing file and puts the new sample beside it as config.toml.default).
    (etc/"print-agent").mkpath
    etc.install "config.example.toml" => "print-agent/config.toml"
  end

  def post_install
    (var/"log").mkpath
  end

  def caveats
    <<~EOS
      Edit #{etc}/print-agent/config.toml and put the certificates it names into
      #{etc}/print-agent/certs, then check the set-up with:
        print-agent-doctor -config #{etc}/print-agent/config.toml
      `brew services` runs the agent as the launchd job homebrew.mxcl.print-agent and
      writes what it prints to #{var}/log/print-agent.log: leave logging.log_file empty
      (the sample's default), or name another file; the same file would get every line
      twice. Do not also run `print-agent -install` (the job ro.quelbar.printer): that
      would start a second agent with the same certificate.
    EOS
  end

  service do
    run [opt_bin/"print-agent", "-config", etc/"print-agent/config.toml"]
    keep_alive true
    log_path var/"log/print-agent.log"
    error_log_path var/"log/print-agent.log"
    # launchd's own search path lacks Homebrew's folders and LibreOffice, which prints Word files.
    environment_variables PATH: "#{std_service_path_env}:/Applications/LibreOffice.app/Contents/MacOS"
  end

  test do
    assert_match "-config string", shell_output("#{bin}/print-agent -h 2>&1")

    # The sample configuration loads, but names certificate files that do not exist here, so the
    # doctor reports them as failures and exits with status 1. A configuration that did not load
    # would also give status 1; the certificate path in the output shows that it got further.
    cp doc/"config.example.toml", testpath/"config.toml"
    output = shell_output("#{bin}/print-agent-doctor -config #{testpath}/config.toml -no-network 2>&1", 1)
    assert_match "#{testpath}/certs/client.pem", output
  end
end
