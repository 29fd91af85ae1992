#include "runtime/forkGate.h"

#include <pthread.h>

#include <atomic>

namespace vorlan {
namespace {

// Plain pthread objects: the child's handler makes them afresh in place,
// which a std::mutex cannot be.
struct Gate {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  int inside = 0;        // threads in a section
  bool closing = false;  // a fork is being prepared
};

Gate gate;
std::atomic<bool> installed{false};
pthread_once_t installOnce = PTHREAD_ONCE_INIT;

// The calling thread's nesting of sections.
thread_local int depth = 0;

void prepareFork() {
  pthread_mutex_lock(&gate.mutex);
  gate.closing = true;
  // A fork from within a section counts its own thread as left.
  const int own = depth > 0 ? 1 : 0;
  while (gate.inside > own) pthread_cond_wait(&gate.changed, &gate.mutex);
  // Held across the fork: no thread holds it at that moment but this one.
}

void parentAfterFork() {
  gate.closing = false;
  pthread_cond_broadcast(&gate.changed);
  pthread_mutex_unlock(&gate.mutex);
}

void childAfterFork() {
  // The waiters of the parent are not here: a new mutex and condition,
  // and only this thread's own section, if it forked from one.
  pthread_mutex_init(&gate.mutex, nullptr);
  pthread_cond_init(&gate.changed, nullptr);
  gate.inside = depth > 0 ? 1 : 0;
  gate.closing = false;
}

void registerHandlers() {
  pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
  installed.store(true, std::memory_order_release);
}

}  // namespace

void installForkGate() {
  if (!installed.load(std::memory_order_acquire))
    pthread_once(&installOnce, registerHandlers);
}

ForkSection::ForkSection() {
  if (depth++ > 0) return;
  installForkGate();
  pthread_mutex_lock(&gate.mutex);
  while (gate.closing) pthread_cond_wait(&gate.changed, &gate.mutex);
  ++gate.inside;
  pthread_mutex_unlock(&gate.mutex);
}

ForkSection::~ForkSection() {
  if (--depth > 0) return;
  pthread_mutex_lock(&gate.mutex);
  // A prepare handler waits for none to be left, or one: its own.
  if (--gate.inside <= 1 && gate.closing)
    pthread_cond_broadcast(&gate.changed);
  pthread_mutex_unlock(&gate.mutex);
}

}  // namespace vorlan
