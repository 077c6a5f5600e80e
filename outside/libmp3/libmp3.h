#pragma once
// libmp3.so: the sound pad's MP3 player, loaded by path from the program folder
// ("libmp3.so") and bound export by export. It plays one file at a time into
// JACK: decoding (libmpg123) and resampling to the server's rate
// (zita-resampler) run on the library's own thread into a ring of frames; a
// real-time JACK process callback plays the ring at the set level.
//
// Where the sound goes: the ports named by the environment variable
// NORIX_MP3_PORTS when it is set (comma-separated JACK port names: one port
// takes both channels, two take left and right), else the render pair 1 ports
// "playback_1" and "playback_2" of the norix device's JACK client (the first
// client whose name begins with "norix " and that has both ports; effect sounds
// go to the sound card the stream is taken from); on a desktop whose JACK
// library is PipeWire's, the ports "playback_FL" and "playback_FR" of the
// device's render pair 1 node (the first client named "norix ... Playback 1");
// else the first two physical playback ports. The library's own client is "libmp3" with ports "out_1" and
// "out_2"; it follows the targets as they come and go. The JACK server is the
// one libjack picks (JACK_DEFAULT_SERVER); the library never starts one, and
// tries again every second while none answers: until then it plays nothing.
//
// Every call returns at once: none waits for more than the decode of a file's
// first frame, except WaitForCompletion, which waits as long as its caller
// asks. Calls may come from any thread; they are serialised inside.
// Return values: 0 success, -1 failure, unless a function says otherwise.
#include <cstdint>

extern "C" {

// Prepares the MP3 file at `path` (a null-terminated wide-character path) for
// playing from its start, replacing the previous file (which stops). A missing,
// unreadable or non-MPEG-audio file fails, and then nothing is loaded: Play plays
// nothing until a good file is loaded.
int Load(const wchar_t* path);

// Stops playing, forgets the file and closes the JACK client and the decoding
// thread. A later call opens them again.
void Cleanup(void);

// Starts playing the loaded file and returns at once: from its start after Load,
// Stop or the end of the file, from where it was after Pause, from the place
// SetPositions gave. Playing already: nothing changes. -1 when no file is loaded.
int Play(void);

// Holds playing at its place (Play goes on from there). Harmless when not playing.
int Pause(void);

// Silences playing within one JACK period and goes back to the start of the
// file. Harmless when nothing plays.
int Stop(void);

// Waits until the file has played to its end, or nothing plays (never played,
// stopped, paused), or `timeoutMs` milliseconds passed (a negative value waits
// without limit). 0 when nothing plays any more, 1 when it still played at the timeout.
int WaitForCompletion(int32_t timeoutMs);

// The level of the current and every later playing, in hundredths of a
// decibel: -10000 (or less) silent, 0 (or more) full level, -600 is -6 dB.
// Applied from the next JACK period, smoothed across it.
int SetVolume(int32_t hundredthsOfDb);

// The level last set, clamped to -10000..0 (0 at start).
int32_t GetVolume(void);

// The loaded file's length in milliseconds (from its header or its size and bit
// rate: an estimate for files of varying bit rate); -1 when nothing is loaded.
int64_t GetDuration(void);

// Where playing is in the loaded file, in milliseconds of the file; -1 when
// nothing is loaded.
int64_t GetCurrentPosition(void);

// Moves the place in the loaded file to `positionMs` (clamped to the file):
// while playing, playing goes on from there at once; otherwise the next Play
// starts there. -1 when nothing is loaded.
int SetPositions(int64_t positionMs);

}  // extern "C"
