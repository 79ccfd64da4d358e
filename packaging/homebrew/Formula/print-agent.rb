# Homebrew formula for print-agent.
#
# Before publishing a release, fill in the two placeholders below:
#   url     where the release tarball is served. Make the tarball from the release tag with
#             git archive --format=tar.gz --prefix=print-agent-0.1.0/ \
#               -o print-agent-0.1.0.tar.gz v0.1.0
#   sha256  the tarball's digest, as printed by: shasum -a 256 print-agent-0.1.0.tar.gz
# Then `brew install --build-from-source ./print-agent.rb` (or put the file in a tap).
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
  depends_on :macos
  depends_on "openssl@3"
  depends_on "tomlplusplus"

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
      The service logs to #{var}/log/print-agent.log. Leave logging.log_file empty
      under `brew services`, or every line is written twice to that file.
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
