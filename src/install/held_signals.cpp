/*
 * Installs a handler for the stop signals that records only the first one to arrive. Signals the
 * caller ignores keep being ignored. The destructor restores the previous actions, then raises the
 * recorded signal with its default action so the process ends by it. pending() lets waits give up
 * early.
 */
#include "install/held_signals.h"

#include <csignal>
#include <cstddef>

namespace certpull {

namespace {

volatile std::sig_atomic_t heldSignal = 0;

extern "C" void holdSignal(int signal) {
    if (heldSignal == 0) heldSignal = signal;
}

}  // namespace

HeldSignals::HeldSignals() {
    heldSignal = 0;
    struct sigaction hold {};
    hold.sa_handler = holdSignal;
    hold.sa_flags = SA_RESTART;
    sigemptyset(&hold.sa_mask);
    for (std::size_t i = 0; i < stopSignals.size(); ++i) {
        ::sigaction(stopSignals[i], nullptr, &previous_[i]);
        // One the caller ignores (nohup) stays ignored.
        if (previous_[i].sa_handler != SIG_IGN) ::sigaction(stopSignals[i], &hold, nullptr);
    }
}

HeldSignals::~HeldSignals() {
    for (std::size_t i = 0; i < stopSignals.size(); ++i) {
        ::sigaction(stopSignals[i], &previous_[i], nullptr);
    }
    if (const int signal = heldSignal; signal != 0) {
        ::signal(signal, SIG_DFL);
        // Unblocked in case the caller's mask blocks it, so the raise takes effect at once.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
    }
}

bool HeldSignals::pending() {
    return heldSignal != 0;
}

}  // namespace certpull
