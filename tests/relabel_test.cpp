// relabel_files as a start-up may call it: with an argument list that holds
// not even the program's name, which Linux before 5.18 and other systems let
// a program be started with.
#include "cli/relabel.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Runs relabel_files(argc, argv, "avi-relabel") in a child with no input.
// Returns what it printed; status receives its wait status.
std::string run_in_child(int argc, char** argv, int& status) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    int no_input = open("/dev/null", O_RDONLY);
    dup2(no_input, 0);
    dup2(out[1], 1);
    _exit(relabel_files(argc, argv, "avi-relabel"));
  }
  close(out[1]);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(out[0]);
  waitpid(child, &status, 0);
  return printed;
}

TEST(RelabelFiles, AnEmptyArgumentListGetsTheUsageWithTheToolsOwnName) {
  char* no_arguments[] = {nullptr};
  int status = 0;
  std::string printed = run_in_child(0, no_arguments, status);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(printed,
            "Ändert den FOURCC-Code von DivX auf XVID ab.\n"
            "Syntax: avi-relabel DIVXFILE.AVI [DIVXFILE2.AVI] ... \n"
            "Bitte die Eingabetaste drücken.");
}

}  // namespace
