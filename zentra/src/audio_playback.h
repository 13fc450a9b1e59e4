#pragma once

// Where all remote sound of one engine plays: every stream is mixed into
// one output, through the echo probe that the microphone's echo canceller
// reads, so that the canceller hears everything the user hears. Streams
// come and go while the output plays; one that sends nothing (a muted user)
// is silence in the mix.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstBuffer GstBuffer;

namespace zentra::internal {

// The sample format of the mix, which the echo canceller runs at as well.
constexpr int kVoiceRate = 48000;
extern const char *const kVoiceCaps;

// Puts a pipeline on the clock and time base that the playback shares:
// the canceller compares the running times of what plays and what is
// captured, which mean the same across pipelines only with one clock and
// one base time. Before the pipeline plays.
void useVoiceClock(GstElement *pipeline);

class AudioPlayback
{
public:
    // One remote stream's way into the mix.
    class Input
    {
    public:
        ~Input();
        // Decoded sound in kVoiceCaps, from that stream's streaming thread;
        // takes the buffer.
        void push(GstBuffer *buffer);

    private:
        friend class AudioPlayback;
        GstElement *m_source = nullptr;
        GstPad *m_mixerPad = nullptr;
        std::atomic<bool> m_closed{false};
        unsigned long long m_next = ~0ull; // running time the next buffer starts at
    };

    AudioPlayback();
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback &) = delete;
    AudioPlayback &operator=(const AudioPlayback &) = delete;

    // The webrtcechoprobe's name, unique in the process (webrtcdsp finds
    // its probe by name); empty when GStreamer has none. The probe exists
    // for as long as this object, whether or not anything plays.
    const std::string &probeName() const { return m_probeName; }

    // The output plays while there is at least one input.
    std::shared_ptr<Input> addInput();
    void removeInput(const std::shared_ptr<Input> &input);

    // Moves the output to the device chosen now (setAudioOutputDevice()).
    void moveOutput();

    // How many inputs play: for the statistics and the tests.
    int inputCount() const;

private:
    void start();
    void stop();

    GstElement *m_pipeline = nullptr;
    GstElement *m_mixer = nullptr;
    std::string m_probeName;
    std::vector<std::shared_ptr<Input>> m_inputs;
    bool m_playing = false;
};

} // namespace zentra::internal
