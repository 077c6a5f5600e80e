#pragma once
// The driver's counters as tools read them: one line per counter, "NAME VALUE",
// always the same names in the same order, so a script can grep for one name.
//
//   blocks-mixed               mixing blocks run (one per completed input transfer with data)
//   blocks-dropped             blocks lost: no free output packet, or a render pin's FIFO was full
//   malformed-inputs           input transfers the mixer had to clamp
//   input-transfers            input transfers the bus completed, failed ones included
//   input-malformed            input packets or transfers whose lengths did not fit
//   output-transfers           output transfers that carried a mixed block
//   silence-transfers          output transfers sent as silence because no block was queued
//   output-failed              output transfers the bus refused or failed
//   output-malformed           queued blocks whose packets did not fit their transfer
//   captureN-refused           blocks lost because capture pair N's FIFO was full (N = 1..4)
//   captureN-short             takes from that FIFO that found too little queued
//   renderN-refused            render pin blocks lost because pair N's FIFO was full
//   renderN-short              blocks the mixer mixed pair N as silence for want of a whole block
//                              (grows every block while nothing plays on the pair)
//   asio-playback-refused      ASIO writes lost because the playback FIFO was full
//   asio-playback-short        started blocks the mixer mixed "ASIO OUT" as silence for want of
//                              a whole block
//   asio-playback-trimmed      bytes of ASIO playback dropped because more than the client's lead
//                              waited in front of a take (output that missed its transfer)
//   asio-capture-refused       "ASIO IN" blocks lost because the capture FIFO was full
//   asio-capture-short         takes from the capture FIFO that found too little queued
//
// The admin socket's `counters` adds one line of the virtual device's own:
//   device-loopback-delay      frames from the device playing a frame to capturing it on a
//                              loopback source (its set delay, one packet and what its output
//                              converter holds), as the latest played packet met it
//
// Counters only grow while the device instance lives; the stream counters read 0 when the
// device has no stream.
#include <string>

#include "driver/context.h"

namespace norix::host {

// Ordinary thread, while `context` lives. Lines end in '\n'.
std::string counterLines(driver::DeviceContext& context);

}  // namespace norix::host
