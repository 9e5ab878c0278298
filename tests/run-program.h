// Runs one of the project's programs as a child process, the way a user
// runs it, and keeps what it printed:
//
//   ProgramRun run = RunProgram({kTools + "pxplay", "--help"}, folder);
//   EXPECT_EQ(0, run.status) << run.err;
#ifndef PXWALL_TESTS_RUN_PROGRAM_H
#define PXWALL_TESTS_RUN_PROGRAM_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace rgb_matrix {

struct ProgramRun {
  int status;  // The exit status; -1 if it did not start, died or ran too long.
  std::string out, err;
};

inline std::string ReadAndRemove(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  unlink(path.c_str());
  return text.str();
}

// Runs `args` (the program's path first) with stdout and stderr going to
// files in `folder`, removed again once read. A program still running after
// `seconds` is killed.
inline ProgramRun RunProgram(std::vector<std::string> args, const std::string &folder,
                             int seconds = 30) {
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  const std::string out_path = folder + "/stdout", err_path = folder + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run = {-1, "", ""};
  if (spawned == 0) {
    int status = 0;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    pid_t done = 0;
    for (int waited = 0; done == 0 && waited < seconds * 100; ++waited) {
      done = waitpid(pid, &status, WNOHANG);
      if (done < 0 && errno == EINTR) done = 0;
      if (done == 0) nanosleep(&pause, nullptr);
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (done == pid && WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
    }
  }
  run.out = ReadAndRemove(out_path);
  run.err = ReadAndRemove(err_path);
  return run;
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_RUN_PROGRAM_H
