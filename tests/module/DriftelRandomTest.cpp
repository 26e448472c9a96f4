// The per-thread random sequence: where a thread starts, that threads keep apart, and that
// instances in one thread take its numbers in the order their draws happen.
#include "DriftelRandom.h"
#include "DriftelRig.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr std::array<int32_t, 10> kFirstTen{41,    18467, 6334,  26500, 19169,
                                            15724, 11478, 29358, 26962, 24464};

std::vector<int32_t> drawTen() {
  std::vector<int32_t> numbers;
  for (size_t i = 0; i < kFirstTen.size(); ++i) {
    numbers.push_back(nextRandom());
  }
  return numbers;
}

const std::vector<int32_t> kExpectedTen(kFirstTen.begin(), kFirstTen.end());

TEST(DriftelRandom, AFreshThreadStartsWithTheListedTen) {
  std::vector<int32_t> numbers;
  inFreshThread([&] { numbers = drawTen(); });
  EXPECT_EQ(numbers, kExpectedTen);
}

// One thread draws a lot while another, alive all along, has drawn nothing: the second still
// starts at the beginning, and the first goes on from its own state.
TEST(DriftelRandom, ThreadsDoNotTouchEachOthersSequence) {
  std::latch started(2);
  std::latch busyDone(1);
  std::vector<int32_t> idle;
  int32_t busyAfter = 0;
  std::thread busy([&] {
    started.arrive_and_wait();
    for (int i = 0; i < 1000; ++i) {
      nextRandom();
    }
    busyDone.count_down();
    busyAfter = nextRandom();
  });
  std::thread quiet([&] {
    started.arrive_and_wait();
    busyDone.wait();
    idle = drawTen();
  });
  busy.join();
  quiet.join();
  EXPECT_EQ(idle, kExpectedTen);
  // The 1001st number of the sequence from state 1.
  uint32_t state = 1;
  int32_t expected = 0;
  for (int i = 0; i < 1001; ++i) {
    expected = stepRandom(state);
  }
  EXPECT_EQ(busyAfter, expected);
}

// A jump of k steps lands on the state that k single steps reach, from any state.
TEST(DriftelRandom, AJumpAheadEqualsThatManySteps) {
  for (const uint32_t from : {1u, 0u, 0xFFFFFFFFu, 0x80000000u, 123456789u}) {
    uint32_t stepped = from;
    for (uint32_t steps = 0; steps <= 40; ++steps) {
      SCOPED_TRACE(testing::Message() << "from " << from << ", " << steps << " steps");
      EXPECT_EQ(jumpRandom(from, randomJump(steps)), stepped);
      stepRandom(stepped);
    }
  }
  // Jumps compose: two of 1000 steps reach the 2000th state.
  const RandomJump half = randomJump(1000);
  uint32_t stepped = 1;
  for (int n = 0; n < 2000; ++n) {
    stepRandom(stepped);
  }
  EXPECT_EQ(jumpRandom(jumpRandom(1, half), half), stepped);
}

// Min 0 and Max 32767 with no ramp output each drawn number itself, so the outputs show which
// number each draw took. Two instances with different periods, processed in turn in one thread.
TEST(DriftelRandom, InstancesInOneThreadTakeTheNumbersInTheOrderTheyDraw) {
  std::vector<float> everySample;
  std::vector<float> everySecond;
  std::vector<float> everySampleAgain;
  inFreshThread([&] {
    DriftelRig a(44100.0f, 3, {0.0f, 32767.0f, 4410.0f, 0.0f}); // a period of 1
    DriftelRig b(44100.0f, 4, {0.0f, 32767.0f, 2205.0f, 0.0f}); // a period of 2
    a.open();
    b.open();
    a.process(0, 3);
    everySample = a.out();
    b.process(0, 4);
    everySecond = b.out();
    a.process(0, 1);
    everySampleAgain = a.out();
  });
  EXPECT_EQ(everySample, (std::vector<float>{41.0f, 18467.0f, 6334.0f}));
  EXPECT_EQ(everySecond, (std::vector<float>{26500.0f, 26500.0f, 19169.0f, 19169.0f}));
  EXPECT_EQ(everySampleAgain[0], 15724.0f);
}

} // namespace
