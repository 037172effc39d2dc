#pragma once

#include <csignal>

#include <array>

namespace certpull {

// The signals that stop a run on request. Arriving while the files change,
// they would leave the pair half replaced, so the stage only records them and
// acts on them once it is over; a handler (not a mask) also catches one that
// the kernel hands to a thread a library left behind.
class HeldSignals {
  public:
    HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // Puts the old actions back and ends the process by a signal that came
    // meanwhile, as it would have ended at once in any other stage.
    ~HeldSignals();

    static bool pending();

  private:
    static constexpr std::array stopSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

    std::array<struct sigaction, stopSignals.size()> previous_{};
};

}  // namespace certpull
