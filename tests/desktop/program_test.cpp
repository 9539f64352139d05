// The real program under Xvfb: start-up, the gateway on the configured port, the
// window with the embedded page, the orderly exit on SIGTERM and SIGINT with a fake
// stack stopped first, and the fatal start-up failures (status 101, no stack left).
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "../support/closed_port.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Polls until `done` holds; the limit only keeps a broken run from hanging the suite.
template <class Pred>
bool wait_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port for the program to listen on: found free, then released for the program to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The status of GET path on 127.0.0.1:port; 0 when nothing answers.
unsigned http_status(std::uint16_t port, const std::string& path) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string head(12, '\0');
    asio::read(s, asio::buffer(head));
    return static_cast<unsigned>(std::stoul(head.substr(9, 3)));
  } catch (...) {
    return 0;
  }
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Members of a process group that are still alive (zombies do not count: they await a reaper).
std::vector<int> live_group_members(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hm-program-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "stack-root");
    port_ = free_port();
    const std::string closed = closed_port_.url();
    env_ = {
        "HOME=" + (dir_ / "home").string(),
        "NO_AT_BRIDGE=1",
        "HOLLOWMERE_CORE_PORT=" + std::to_string(port_),
        "HOLLOWMERE_KNOWLEDGE_DB=" + (dir_ / "knowledge.sqlite").string(),
        "HOLLOWMERE_UPDATE_DOWNLOAD_DIR=" + (dir_ / "downloads").string(),
        "HOLLOWMERE_WEB_HOTFIX_DIR=" + (dir_ / "hotfix").string(),
        // Nothing leaves the machine: every upstream is a closed loopback port.
        "HOLLOWMERE_UPDATE_MANIFEST_URL=" + closed + "/latest.json",
        "HOLLOWMERE_API_UPSTREAM=" + closed,
        "HOLLOWMERE_WEB_UPSTREAM=" + closed,
        "OLLAMA_HOST=" + closed,
    };
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "GDK_BACKEND"})
      if (const char* v = std::getenv(name)) env_.push_back(std::string(name) + "=" + v);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void set_env(const std::string& name, const std::string& value) {
    std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name + "="); });
    env_.push_back(name + "=" + value);
  }
  void unset_env(const std::string& name) {
    std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name + "="); });
  }

  // A fake `node` for the stack: logs its arguments and directory, and on TERM either
  // logs whether the gateway still answers and ends, or (ignore_term) keeps running.
  void use_fake_stack(bool ignore_term) {
    fs::path script = dir_ / "fake-node";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "log='" << (dir_ / "stack.log").string() << "'\n"
        << "echo \"argv $*\" >> \"$log\"\n"
        << "echo \"cwd $(pwd)\" >> \"$log\"\n"
        << "echo $$ > '" << (dir_ / "stack.pid").string() << "'\n";
    if (ignore_term)
      out << "trap '' TERM\n";
    else
      out << "trap 'echo \"term, gateway answers $(curl -s -o /dev/null -w %{http_code} "
             "http://127.0.0.1:"
          << port_ << "/_core/health)\" >> \"$log\"; exit 0' TERM\n";
    // A grandchild in the same group, as a real stack's services would be.
    out << "sleep 300 &\nwhile :; do sleep 0.2; done\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    set_env("HOLLOWMERE_AUTO_START_STACK", "1");
    set_env("HOLLOWMERE_RUNTIME_ROOT", (dir_ / "stack-root").string());
    set_env("HOLLOWMERE_NODE_BIN", script.string());
  }

  void start_program() {
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = (dir_ / "stdout.log").string(), err = (dir_ / "stderr.log").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      char* argv[] = {const_cast<char*>(HM_PROGRAM), nullptr};
      ::execve(HM_PROGRAM, argv, envp.data());
      ::_exit(127);
    }
  }

  // The wait status once the program has ended; -1 when it did not end in time.
  int wait_exit() {
    int status = -1;
    bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return status;
  }

  std::string stack_log() const { return read_file(dir_ / "stack.log"); }
  std::string stderr_text() const { return read_file(dir_ / "stderr.log"); }
  int stack_pid() const {
    std::string text = read_file(dir_ / "stack.pid");
    return text.empty() ? 0 : std::stoi(text);
  }

  // Distinct colours on the whole screen: a bare Xvfb screen has one.
  std::size_t screen_colours() {
    fs::path shot = dir_ / "screen.png";
    run_capture("import -window root '" + shot.string() + "' 2>/dev/null");
    std::string n = run_capture("convert '" + shot.string() + "' -format %k info: 2>/dev/null");
    return n.empty() ? 0 : std::stoul(n);
  }
  std::string screen_pixel(int x, int y) {
    fs::path shot = dir_ / "screen.png";
    run_capture("import -window root '" + shot.string() + "' 2>/dev/null");
    return run_capture("convert '" + shot.string() + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                       std::to_string(y) + "}]' info: 2>/dev/null");
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  hm::test::ClosedPort closed_port_;  // every upstream: refuses at once, for the whole test
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTest, StartsShowsThePageAndEndsInOrderOnTerminationSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove(dir_ / "stack.log");
    use_fake_stack(/*ignore_term=*/false);
    start_program();
    ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
    ASSERT_TRUE(wait_until([&] { return screen_colours() > 50; })) << "the window shows no page";
    ASSERT_TRUE(wait_until([&] { return stack_log().find("cwd ") != std::string::npos; }));
    const fs::path root = dir_ / "stack-root";
    EXPECT_EQ(stack_log(), "argv " + (root / "node_modules/tsx/dist/cli.mjs").string() + " " +
                               (root / "packages/local-runtime/src/cli.ts").string() + " up --web start\ncwd " +
                               root.string() + "\n");
    const int stack_group = stack_pid();

    ASSERT_EQ(::kill(pid_, signal), 0);
    int status = wait_exit();
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The stack was stopped while the gateway still answered; then the gateway closed.
    EXPECT_NE(stack_log().find("term, gateway answers 200\n"), std::string::npos) << stack_log();
    EXPECT_EQ(http_status(port_, "/_core/health"), 0u);
    EXPECT_TRUE(wait_until([&] { return live_group_members(stack_group).empty(); }));
    // Only the stack's own output may be there (its shell reports its killed sleep).
    EXPECT_EQ(stderr_text().find("panicked"), std::string::npos) << stderr_text();
  }
}

TEST_F(ProgramTest, TheEmbeddedPageReachesTheGatewayAcrossOrigins) {
  // The page's status call is cross-origin from the program's own scheme, so the gateway
  // probing the API upstream's /healthz shows it passed the CORS filter and the policy.
  hm::desktop::test::LoopbackServer api([](const hm::desktop::test::SeenRequest&) {
    return hm::desktop::test::CannedAnswer{.status = 204};
  });
  set_env("HOLLOWMERE_API_UPSTREAM", api.url());
  start_program();
  ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : api.requests())
      if (r.method == "GET" && r.target == "/healthz") return true;
    return false;
  })) << "the page's /_core/status call never reached the gateway";
}

TEST_F(ProgramTest, AStackThatIgnoresTerminationIsKilledWithItsGroupAndTheProgramEnds) {
  use_fake_stack(/*ignore_term=*/true);
  start_program();
  ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  ASSERT_TRUE(wait_until([&] { return stack_pid() > 0 && live_group_members(stack_pid()).size() >= 2; }));
  const int stack_group = stack_pid();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = wait_exit();
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(live_group_members(stack_group).empty());
  EXPECT_EQ(http_status(port_, "/_core/health"), 0u);
}

TEST_F(ProgramTest, WithTheStaticDirectoryNamedTheWindowShowsTheGateway) {
  fs::create_directories(dir_ / "web");
  std::ofstream(dir_ / "web" / "index.html")
      << "<!doctype html><html><body style=\"margin:0;background:#ff0000;height:100vh\"></body></html>";
  set_env("HOLLOWMERE_STATIC_WEB_DIR", (dir_ / "web").string());
  start_program();
  ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  // The window is centred on the 1600x1000 screen, so its middle is the page's.
  EXPECT_TRUE(wait_until([&] { return screen_pixel(800, 500) == "srgb(255,0,0)"; })) << screen_pixel(800, 500);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_NE(wait_exit(), -1);
}

TEST_F(ProgramTest, APortInUseEndsTheProgramWithStatus101BeforeAnyWindow) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), port_});
  use_fake_stack(/*ignore_term=*/false);
  // Without a display a window could not even be tried: the gateway's report proves
  // the program ended at its start.
  unset_env("DISPLAY");
  start_program();
  int status = wait_exit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  std::string err = stderr_text();
  EXPECT_TRUE(err.starts_with("thread 'main' panicked at desktop/src/run.cpp:")) << err;
  EXPECT_NE(err.find("\nfailed to start hollowmere-core local gateway: GatewayError { kind: "), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir_ / "stack.log")) << "the stack was started";
}

TEST_F(ProgramTest, AFailedWindowEndsWithStatus101AndLeavesNoStackBehind) {
  use_fake_stack(/*ignore_term=*/true);
  unset_env("DISPLAY");
  start_program();
  int status = wait_exit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  EXPECT_NE(stderr_text().find("\nfailed to build the desktop application: \"cannot open the display\"\n"),
            std::string::npos)
      << stderr_text();
  // The stack may or may not have got as far as writing its pid before it was killed.
  if (int group = stack_pid(); group > 0) EXPECT_TRUE(wait_until([&] { return live_group_members(group).empty(); }));
  EXPECT_EQ(http_status(port_, "/_core/health"), 0u);
}

}  // namespace
