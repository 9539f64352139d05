// The real program under Xvfb: start-up, the gateway on the configured port, the
// window with the embedded page, the orderly exit on SIGTERM and SIGINT with a fake
// stack stopped first, and the fatal start-up failures (status 101, no stack left).
#include <gtest/gtest.h>

#include "../support/closed_port.hpp"
#include "loopback_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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
// It comes from below the kernel's ephemeral range, so the other tests running alongside
// (which bind port 0 and open outgoing connections) cannot be handed it in between.
std::uint16_t free_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned first = 10000, count = low > first + 1000 ? low - first : 1000;
  std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(first + pick() % count);
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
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

// Whether the port can be bound on 127.0.0.1 the way the gateway binds it.
bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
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
    if (browser_pid_ > 0) ::kill(browser_pid_, SIGKILL);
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

  enum class FakeStack {
    honours_term,            // on TERM logs whether the gateway still answers, then ends
    ignores_term,            // keeps running
    leaves_stubborn_member,  // ends on TERM, but a member of its group ignores TERM
  };

  // A fake `node` for the stack: logs its arguments and directory, keeps a member in its
  // process group (as a real stack's services would be) and reacts to TERM as asked.
  void use_fake_stack(FakeStack kind) {
    fs::path script = dir_ / "fake-node";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "log='" << (dir_ / "stack.log").string() << "'\n"
        << "echo \"argv $*\" >> \"$log\"\n"
        << "echo \"cwd $(pwd)\" >> \"$log\"\n"
        << "echo $$ > '" << (dir_ / "stack.pid").string() << "'\n";
    switch (kind) {
      case FakeStack::honours_term:
        out << "trap 'echo \"term, gateway answers $(curl -s -o /dev/null -w %{http_code} "
               "http://127.0.0.1:"
            << port_ << "/_core/health)\" >> \"$log\"; exit 0' TERM\nsleep 300 &\n";
        break;
      case FakeStack::ignores_term: out << "trap '' TERM\nsleep 300 &\n"; break;
      case FakeStack::leaves_stubborn_member: out << "(trap '' TERM; exec sleep 300) &\ntrap 'exit 0' TERM\n"; break;
    }
    out << "while :; do sleep 0.2; done\n";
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
    rlimit open_files{};
    ::getrlimit(RLIMIT_NOFILE, &open_files);
    if (soft_open_files_) open_files.rlim_cur = *soft_open_files_;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (soft_open_files_ && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) ::_exit(126);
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

  // Where the upper of the page's two primary buttons (orange to pink) is on the screen,
  // once there are two: the sign-in button at the bottom is always there, the other one only
  // when the page has drawn it. A button is a band of pixel rows holding runs of at least
  // 40 such pixels (above and below its label), which the logo's small mark and its text
  // never have.
  std::optional<std::pair<int, int>> upper_of_two_primary_buttons() {
    fs::path shot = dir_ / "screen.png";
    fs::path raw = dir_ / "screen.rgb";
    run_capture("import -window root '" + shot.string() + "' 2>/dev/null && convert '" + shot.string() +
                "' -depth 8 'rgb:" + raw.string() + "' 2>/dev/null");
    const std::string size = run_capture("identify -format '%w %h' '" + shot.string() + "' 2>/dev/null");
    int width = 0, height = 0;
    std::istringstream(size) >> width >> height;
    const std::string pixels = read_file(raw);
    if (width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    std::vector<std::pair<int, int>> bands;  // the middle of each band's first run, and its row
    int last_row = -100;
    for (int y = 0; y < height; ++y) {
      int run = 0, found_x = -1;
      for (int x = 0; x < width && found_x < 0; ++x) {
        const auto* p =
            reinterpret_cast<const unsigned char*>(pixels.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
        run = p[0] > 220 && p[1] < 150 && p[2] < 170 ? run + 1 : 0;
        if (run == 40) found_x = x - 20;
      }
      if (found_x < 0) continue;
      // A button's label interrupts the runs: rows close together are one button.
      if (y - last_row > 30) bands.emplace_back(found_x, y);
      last_row = y;
    }
    if (bands.size() != 2) return std::nullopt;
    return std::pair(bands[0].first, bands[0].second + 8);
  }

  // A click of the first mouse button at a screen position, as the X server's test
  // extension makes it.
  static bool click_at(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
    return true;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  hm::test::ClosedPort closed_port_;  // every upstream: refuses at once, for the whole test
  std::vector<std::string> env_;
  std::optional<rlim_t> soft_open_files_;  // the program starts with this soft limit when set
  pid_t pid_ = -1;
  pid_t browser_pid_ = -1;  // left behind by a stub opener
};

TEST_F(ProgramTest, StartsShowsThePageAndEndsInOrderOnTerminationSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove(dir_ / "stack.log");
    use_fake_stack(FakeStack::honours_term);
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

TEST_F(ProgramTest, TheEmbeddedPageReadsTheGatewaysAnswersAcrossOrigins) {
  // Every local service answers, so the gateway reports itself ready, and every recommended
  // model is installed, so the page leaves for the whiteboard through the gateway by itself.
  // It can only know either by reading the gateway's answers, which its own origin (the
  // program's scheme) reads only when the gateway's CORS filter admits it.
  using hm::desktop::test::CannedAnswer;
  using hm::desktop::test::LoopbackServer;
  using hm::desktop::test::SeenRequest;
  LoopbackServer api([](const SeenRequest&) { return CannedAnswer{204, "text/plain", {}, ""}; });
  LoopbackServer ollama([](const SeenRequest&) {
    return CannedAnswer{
        200, "application/json", {}, R"({"models":[{"name":"qwen3.5:9b"},{"name":"qwen3-embedding:0.6b"}]})"};
  });
  LoopbackServer web([](const SeenRequest&) {
    return CannedAnswer{200, "text/html; charset=utf-8", {}, "<!doctype html><title>web</title><p>web"};
  });
  set_env("HOLLOWMERE_API_UPSTREAM", api.url());
  set_env("HOLLOWMERE_WEB_UPSTREAM", web.url());
  set_env("OLLAMA_HOST", ollama.url());
  start_program();
  ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : web.requests())
      if (r.method == "GET" && r.target == "/studio/board?guest=1") return true;
    return false;
  })) << "the page never opened the whiteboard through the gateway";
}

TEST_F(ProgramTest, WhatTheOpenerLeavesRunningHoldsNothingOfTheProgram) {
  // A stub opener that leaves a process behind, as one starting a browser does.
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\n"
                                           << "printf '%s\\n' \"$1\" >> '" << (dir_ / "opener.log").string() << "'\n"
                                           << "sleep 300 &\n"
                                           << "echo $! > '" << (dir_ / "browser.pid").string() << "'\n";
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  set_env("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  // Ollama is not running (a closed port), so the page offers its download page, through
  // the opener.

  start_program();
  ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(wait_until([&] { return (button = upper_of_two_primary_buttons()).has_value(); }))
      << "no download button";
  ASSERT_TRUE(click_at(button->first, button->second));
  ASSERT_TRUE(wait_until([&] { return !read_file(dir_ / "browser.pid").empty(); })) << "the opener never ran";
  EXPECT_EQ(read_file(dir_ / "opener.log"), "https://ollama.com/download\n");
  browser_pid_ = std::stoi(read_file(dir_ / "browser.pid"));

  // It got standard input, output and error, and no socket or file of the program.
  std::vector<std::string> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(browser_pid_) + "/fd"))
    descriptors.push_back(entry.path().filename().string());
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = wait_exit();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The browser outlives the program; once the program's own processes (the window's
  // helpers among them) are gone, the port is free and the program starts on it again.
  ASSERT_EQ(::kill(browser_pid_, 0), 0);
  EXPECT_TRUE(wait_until([&] { return port_is_free(port_); })) << "the port stays taken";
  start_program();
  EXPECT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  status = wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << stderr_text();
}

TEST_F(ProgramTest, NothingOfTheStacksGroupOutlivesTheProgram) {
  struct Case {
    std::string label;
    FakeStack stack;
  };
  const std::vector<Case> cases = {
      {"the stack ignores TERM: its group is killed", FakeStack::ignores_term},
      {"the stack ends on TERM, a member of its group does not", FakeStack::leaves_stubborn_member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir_ / "stack.pid");
    use_fake_stack(c.stack);
    start_program();
    ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
    ASSERT_TRUE(wait_until([&] { return stack_pid() > 0 && live_group_members(stack_pid()).size() >= 2; }));
    const int stack_group = stack_pid();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = wait_exit();
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Killed members may take a moment to be gone.
    EXPECT_TRUE(wait_until([&] { return live_group_members(stack_group).empty(); }));
    EXPECT_EQ(http_status(port_, "/_core/health"), 0u);
  }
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

TEST_F(ProgramTest, RaisesItsOpenFilesLimitToTheHardOneAtStart) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  soft_open_files_ = 256;
  start_program();
  ASSERT_TRUE(wait_until([&] { return http_status(port_, "/_core/health") == 200; })) << stderr_text();
  // "Max open files  <soft>  <hard>  files"
  std::istringstream limits(read_file(fs::path("/proc") / std::to_string(pid_) / "limits"));
  std::string line, soft, hard;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
}

TEST_F(ProgramTest, APortInUseEndsTheProgramWithStatus101BeforeAnyWindow) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), port_});
  use_fake_stack(FakeStack::honours_term);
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
  use_fake_stack(FakeStack::ignores_term);
  unset_env("DISPLAY");
  start_program();
  int status = wait_exit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  EXPECT_NE(stderr_text().find("\nfailed to build the desktop application: \"cannot open the display\"\n"),
            std::string::npos)
      << stderr_text();
  // The stack may or may not have got as far as writing its pid before it was killed.
  if (int group = stack_pid(); group > 0) {
    EXPECT_TRUE(wait_until([&] { return live_group_members(group).empty(); }));
  }
  EXPECT_EQ(http_status(port_, "/_core/health"), 0u);
}

}  // namespace
