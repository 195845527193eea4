// The single-instance guard between real processes: a probe that carries only the guard, and
// the whole program on Qt's offscreen platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ScratchDir.h"

extern char** environ;

namespace qv {
namespace {

using test::TScratchDir;

// A child process with its standard input and output on pipes.
class TChild {
 public:
  TChild(const std::string& Path, std::vector<std::string> Args,
         const std::vector<std::string>& Env) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Args.insert(Args.begin(), Path);
    std::vector<char*> argv;
    for (auto& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(Env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);  // ours win: they come first
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, Path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }
  ~TChild() {
    close(FIn);
    close(FOut);
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  // Everything the child printed until it closed its output or BoundMs passed.
  std::string Output(int BoundMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) break;
      FText.append(buf, static_cast<size_t>(n));
    }
    return FText;
  }
  // Waits until the child printed Line.
  bool Says(const std::string& Line, int BoundMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    char buf[512];
    while (FText.find(Line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) return false;
      FText.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // The exit code, or -1 when it has not ended within BoundMs.
  int Exit(int BoundMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    int status;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }
  void Kill() {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = 0;
  }

 private:
  pid_t FPid = 0;
  int FIn = -1, FOut = -1;
  std::string FText;
};

class JustOneTest : public ::testing::Test {
 protected:
  // A copy of Program under Name in a folder of its own.
  std::string CopyAs(const std::string& Program, const std::string& Folder,
                     const std::string& Name) {
    mkdir(FDir.File(Folder).c_str(), 0700);
    const std::string to = FDir.File(Folder + "/" + Name);
    EXPECT_EQ(std::system(("cp '" + Program + "' '" + to + "'").c_str()), 0);
    return to;
  }
  std::vector<std::string> Env() const {
    return {"XDG_RUNTIME_DIR=" + FDir.Path(), "XDG_CONFIG_HOME=" + FDir.File("config"),
            "QT_QPA_PLATFORM=offscreen"};
  }
  TScratchDir FDir;
};

TEST_F(JustOneTest, OneCopyPerFileNameAndAKilledCopyFreesTheName) {
  const std::string first = CopyAs(QV_PROBE, "a", "quorvel-probe");
  const std::string sameName = CopyAs(QV_PROBE, "b", "quorvel-probe");
  const std::string otherName = CopyAs(QV_PROBE, "c", "other-probe");

  TChild one(first, {}, Env());
  ASSERT_TRUE(one.Says("running"));
  {
    TChild two(sameName, {}, Env());
    EXPECT_EQ(two.Exit(), 0);
    EXPECT_EQ(two.Output(), "already-exist\nended\n");
  }
  {
    TChild kept(sameName, {"--keep"}, Env());  // Terminate false: it only hears of the other
    EXPECT_TRUE(kept.Says("running"));
    EXPECT_EQ(kept.Output(200), "already-exist\nrunning\n");
  }
  {
    TChild other(otherName, {}, Env());
    EXPECT_TRUE(other.Says("running"));
  }
  one.Kill();  // as a crash would end it
  TChild again(sameName, {}, Env());
  EXPECT_TRUE(again.Says("running"));
  EXPECT_EQ(again.Output(200), "running\n");
}

TEST_F(JustOneTest, ASecondProgramEndsAfterItsStartUpWithoutWritingAFile) {
  const std::string app = CopyAs(QV_APP, "bin", "quorvelapp");
  mkdir(FDir.File("config").c_str(), 0700);
  // Port 0: each copy's gateway listens where the system puts it.
  FDir.Write("config/quorvelapp.ini", "[config]\r\npop3=0\r\n");
  const std::string settingsBefore = FDir.Read("config/quorvelapp.ini");

  TChild first(app, {"--splash-ms", "0"}, Env());
  // The first copy holds the name once its lock file exists and a second one is refused.
  for (int i = 0; i < 200 && access(FDir.File("quorvelapp.lock").c_str(), F_OK) != 0; ++i)
    usleep(20000);
  usleep(300000);
  TChild second(app, {"--splash-ms", "0"}, Env());
  EXPECT_EQ(second.Exit(15000), 0);
  EXPECT_EQ(FDir.Read("config/quorvelapp.ini"), settingsBefore);
  EXPECT_NE(access(FDir.File("bin/quorveltrail.ini").c_str(), F_OK), 0);
  EXPECT_NE(access(FDir.File("config/autostart").c_str(), F_OK), 0);
  EXPECT_EQ(first.Exit(300), -1);  // the first copy runs on
}

}  // namespace
}  // namespace qv
