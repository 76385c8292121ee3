// readiness-coordinator USERDATA OPID DIGEST --readiness-fd 3
// readiness-coordinator inspect-source|inspect-operation ...   (runs the real coordinator's command)
//
// Stands in for the coordinator's run command in tests of the application side. It opens the
// operation with the real store (which checks the directory, request digest, first state and lock
// exactly as a coordinator does) and then behaves as the file USERDATA/readiness-coordinator-mode says:
//   ready      hold the operation's lock, write its pid to USERDATA/readiness-coordinator-pid,
//              write byte 1 on descriptor 3, wait for a signal
//   rejected   write byte 2, exit 70
//   rejected-linger  write byte 2, wait for a signal
//   stop N     write nothing, exit N
//   hang       write its pid as "ready" does, write nothing, wait for a signal
//   invalid    write byte 7, exit 70
//   taken      another coordinator takes the operation first: a child holds it as "ready" does
//              (without a byte), then this one exits 65 without a byte
//   pause-inspect  (read by inspect-operation) the real inspection runs and prints its answer, then
//              this process waits for one byte on the FIFO USERDATA/readiness-coordinator-go before
//              it exits with the inspection's status: a test acts between an inspection and what
//              the application does with it
// The store is opened for every mode but "hang"; a store that refuses the operation prints its
// error and exits 65 without a byte.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "operation/store.h"

namespace {

bool writeByte(char byte) {
  const bool ok = ::write(3, &byte, 1) == 1;
  ::close(3);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "inspect-operation") {
    const std::string userData = argv[2];
    std::string mode;
    std::ifstream(userData + "/readiness-coordinator-mode") >> mode;
    // pause-inspect: a child runs the inspection below; this process answers with its status once
    // the test lets it go on.
    const pid_t child = mode == "pause-inspect" ? ::fork() : 0;
    if (child < 0) return 71;
    if (child > 0) {
      int status = 0;
      if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 71;
      const int go = ::open((userData + "/readiness-coordinator-go").c_str(), O_RDONLY | O_CLOEXEC);
      char byte = 0;
      if (go < 0 || ::read(go, &byte, 1) != 1) return 71;
      return WEXITSTATUS(status);
    }
  }
  if (argc >= 2 && (std::string(argv[1]) == "inspect-source" || std::string(argv[1]) == "inspect-operation")) {
    argv[0] = const_cast<char*>(FENRA_RAVELON);
    ::execv(FENRA_RAVELON, argv);
    std::perror("readiness coordinator: exec");
    return 70;
  }
  if (argc != 6 || std::string(argv[4]) != "--readiness-fd" || std::string(argv[5]) != "3") {
    std::cerr << "readiness coordinator: unexpected arguments\n";
    return 64;
  }
  const std::string userData = argv[1];
  std::ifstream modeFile(userData + "/readiness-coordinator-mode");
  std::string mode;
  int code = 0;
  modeFile >> mode >> code;
  if (mode == "taken") {
    int held[2];
    if (::pipe(held) != 0) return 71;
    const pid_t child = ::fork();
    if (child < 0) return 71;
    if (child == 0) {
      ::close(3);
      ::close(held[0]);
      auto store = operation::Open(userData, argv[2], argv[3]);
      if (!store.ok()) ::_exit(65);
      std::ofstream(userData + "/readiness-coordinator-pid") << ::getpid() << "\n";
      if (::write(held[1], "1", 1) != 1) ::_exit(71);
      for (;;) ::pause();
    }
    ::close(held[1]);
    char byte = 0;
    return ::read(held[0], &byte, 1) == 1 ? 65 : 71;
  }
  if (mode == "hang") {
    std::ofstream(userData + "/readiness-coordinator-pid") << ::getpid() << "\n";
    for (;;) ::pause();
  }

  auto store = operation::Open(userData, argv[2], argv[3]);
  if (!store.ok()) {
    std::cerr << "readiness coordinator: " << store.error().Message() << "\n";
    return 65;
  }
  if (mode == "ready") {
    std::ofstream(userData + "/readiness-coordinator-pid") << ::getpid() << "\n";
    if (!writeByte(1)) return 70;
    for (;;) ::pause();
  }
  if (mode == "rejected") return writeByte(2) ? 70 : 71;
  if (mode == "rejected-linger") {
    if (!writeByte(2)) return 71;
    for (;;) ::pause();
  }
  if (mode == "invalid") return writeByte(7) ? 70 : 71;
  if (mode == "stop") return code;
  std::cerr << "readiness coordinator: unknown mode\n";
  return 64;
}
