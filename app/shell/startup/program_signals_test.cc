// Each program, and the app in a child mode, started with its standard
// output a pipe that nobody reads any more: the write of what it prints
// fails, and the program still ends normally instead of dying of SIGPIPE.
// The children start with SIGPIPE at its default, whatever this process does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// How `argv` ended with `env` added to this process's environment: its exit
// code, or "signal <n>".
std::string run_with_unread_stdout(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  ::close(fds[0]);  // nobody reads
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> vars(env);
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);  // the given ones first win
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  ::close(fds[1]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return "not started";
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return std::to_string(WEXITSTATUS(status));
}

TEST(ProgramSignals, EveryProgramAndChildModeOutlivesAnUnreadOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"quillory --version", {QUILLORY_APP_EXE, "--version"}, {}},
      {"quillory as the GL probe child",
       {QUILLORY_APP_EXE},
       {"QUILLORY_GL_PROBE=1", std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR,
        "STUB_GLES_RENDERER=llvmpipe (LLVM 15.0.6, 256 bits)"}},
      {"quillory-render --version", {QUILLORY_RENDER_EXE, "--version"}, {}},
      {"quillory-render --probe", {QUILLORY_RENDER_EXE, "--probe"}, {}},
      {"quillory-service --version", {QUILLORY_SERVICE_EXE, "--version"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_with_unread_stdout(c.argv, c.env), "0") << c.name;
}

}  // namespace
