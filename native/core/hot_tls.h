// Thread-locals read on every traced event.
//
// A module loaded with dlopen reaches its thread-locals through
// __tls_get_addr unless they use the initial-exec model, which takes its
// room from a small static reserve the C library keeps for such modules.
// Only a few bytes of hot, trivially constructed state use it; everything
// larger keeps the default model.
#pragma once

#define VEXA_HOT_TLS __attribute__((tls_model("initial-exec")))
