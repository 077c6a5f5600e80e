// What a node reports of itself without a daemon: its names, and the latency of its path as
// a pure function of the quantum, the transfer, and the device's and the graph's rates.
#include <gtest/gtest.h>

#include "host/pipewire_node.h"

namespace norix::host {
namespace {

// The path holds device frames: the edge's target (a quantum in device frames, a transfer, two
// 2 ms passes) and the resampler's 32; playback also two transfers of the device's output side.
// The node reports them in frames of the graph's rate.
TEST(PipewireNodeLatency, IsWhatThePathHoldsInTheGraphsFrames) {
  struct Case {
    bool capture;
    uint32_t quantum, transferFrames, rate, graphRate, expected;
    const char* why;
  } cases[] = {
      {false, 256, 192, 48000, 48000, 256 + 192 + 192 + 32 + 384, "playback at the device's rate, 4 ms transfers"},
      {true, 256, 192, 48000, 48000, 256 + 192 + 192 + 32, "capture holds no output side"},
      {false, 1024, 192, 48000, 0, 1024 + 192 + 192 + 32 + 384, "no graph rate: the device's"},
      {false, 2048, 384, 96000, 48000, (4096 + 384 + 384 + 32 + 768) / 2, "a 96 kHz device: a quantum is 4096 of its frames"},
      {true, 1024, 176, 44100, 48000, 1442, "a 44.1 kHz device: 941 + 176 + 176 + 32 = 1325 of its frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(nodeLatencyFrames(c.capture, c.quantum, c.transferFrames, c.rate, c.graphRate), c.expected);
  }
}

TEST(PipewireNodeNames, StayTheSameForTheSameInstanceAndKeepToPlainCharacters) {
  const NodeNames out = nodeNames("vdev1", "norix R700", false, 2);
  EXPECT_EQ(out.name, "norix_output.vdev1.playback_2");
  EXPECT_EQ(out.description, "norix R700 Playback 2");
  EXPECT_EQ(out.nick, out.description);
  const NodeNames in = nodeNames("USB\\VID_0416&PID_129B\\1", "", true, 1);
  EXPECT_EQ(in.name, "norix_input.USB_VID_0416_PID_129B_1.capture_1");
  EXPECT_EQ(in.description, "norix Recording 1");
}

}  // namespace
}  // namespace norix::host
