/*
 * Builds the report in one pass, loading each value from the device context, its USB streams, its
 * pin FIFOs or its ASIO side and appending it through addLine. No lock is taken, so the values in
 * one report can stem from slightly different moments. The sequence of appends alone fixes the
 * order of the lines.
 */
#include "host/driver_counters.h"

#include <atomic>
#include <cstdint>

#include "driver/usb_stream.h"

namespace norix::host {

namespace {

// Relaxed suffices: each value is reported by itself, and no other data is read on the strength of
// it.
uint32_t read(const std::atomic<uint32_t>& counter) { return counter.load(std::memory_order_relaxed); }

void addLine(std::string& text, const std::string& name, uint32_t value) {
  text += name;
  text += ' ';
  text += std::to_string(value);
  text += '\n';
}

void addFifo(std::string& text, const std::string& name, const driver::BlockFifo& fifo) {
  addLine(text, name + "-refused", read(fifo.refusedAppends));
  addLine(text, name + "-short", read(fifo.shortTakes));
}

}  // namespace

std::string counterLines(driver::DeviceContext& context) {
  std::string text;
  addLine(text, "blocks-mixed", read(context.inputTransfers));
  addLine(text, "blocks-dropped", read(context.droppedBlocks));
  addLine(text, "malformed-inputs", read(context.malformedInputs));

  // The streams are made once when the device starts and live as long as its context.
  const driver::InputStream* input = context.usb ? context.usb->input.get() : nullptr;
  const driver::OutputStream* output = context.usb ? context.usb->output.get() : nullptr;
  // A missing stream still gets its lines, so the set of names stays the same.
  addLine(text, "input-transfers", input ? read(input->transfersCompleted) : 0);
  addLine(text, "input-malformed", input ? read(input->malformedPackets) : 0);
  addLine(text, "output-transfers", output ? read(output->outputTransfersSent) : 0);
  addLine(text, "silence-transfers", output ? read(output->silenceTransfersSent) : 0);
  addLine(text, "output-failed", output ? read(output->transfersFailed) : 0);
  addLine(text, "output-malformed", output ? read(output->malformedPackets) : 0);

  // Names count from 1, indexes from 0: captureFifos[0] gives capture1-refused and capture1-short.
  for (int pair = 0; pair < 4; ++pair) addFifo(text, "capture" + std::to_string(pair + 1), context.captureFifos[pair]);
  for (int pair = 0; pair < 4; ++pair) addFifo(text, "render" + std::to_string(pair + 1), context.renderFifos[pair]);
  addFifo(text, "asio-playback", context.asio.playbackFifo());
  addLine(text, "asio-playback-trimmed", read(context.asio.playbackFifo().trimmedBytes));
  addFifo(text, "asio-capture", context.asio.captureFifo());
  return text;
}

}  // namespace norix::host
