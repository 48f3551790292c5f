// Blocks every signal in the calling thread for the object's lifetime.
//
// A thread started meanwhile inherits the mask, so Vexa's own threads never
// take a signal meant for the program: its Ctrl-C and SIGTERM reach its own
// threads, and a write past the file-size limit gives EFBIG instead of a
// SIGXFSZ that would end the process.
// Thread safety: affects the calling thread only.
#pragma once

#include <signal.h>

namespace vexa::container {

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace vexa::container
