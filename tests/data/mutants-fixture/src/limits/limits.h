// The fixture's one room: small functions whose lines draw known mutants. Any thread.
#pragma once

namespace fixture {

// A failure text, or none on success.
template <class T>
struct Result;
template <>
struct Result<void> {
  const char* error = nullptr;
};

// Whether a body of `length` bytes fits within `limit`.
bool fits(unsigned length, unsigned limit);

// How many steps lead from `from` up to `to`.
int steps(int from, int to);

// The flags that open a file: a new one for writing when asked to create, else for reading.
int open_flags(bool create, int mode);

// Keeps `value` in `slot` and gives back what the slot holds.
int keep(int* slot, int value);

// Refuses a negative `value`.
Result<void> check(int value);

// Says `what` in the log.
void note(const char* what);

}  // namespace fixture
