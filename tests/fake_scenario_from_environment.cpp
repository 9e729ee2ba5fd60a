// Lets the real entry point run against the fake device as a separate process: the device
// is scripted by the name in TONE_FAKE_SCENARIO before main starts. The program itself reads
// nothing; this start-up hook belongs to the test build only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_platform.h"

namespace {

fake::Script ScenarioNamed(const char* name)
{
    fake::Script script;
    script.comInitialized = false;  // main must initialise COM itself
    if (std::strcmp(name, "silent-device") == 0) {
        script.signalledWaits = 3;
    } else if (std::strcmp(name, "no-format") == 0) {
        script.Accept({});
    } else if (std::strcmp(name, "no-event") == 0) {
        script.Result(fake::Op::CreateEventW, E_FAIL);
    } else if (std::strcmp(name, "aligned") == 0) {
        script.Result(fake::Op::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 1).alignedBufferFrames = 2432;
    } else if (std::strcmp(name, "device-lost") == 0) {
        script.Result(fake::Op::GetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, 3);
    } else {
        std::fprintf(stderr, "unknown TONE_FAKE_SCENARIO \"%s\"\n", name);
        std::exit(2);
    }
    return script;
}

struct InstallScenario {
    InstallScenario()
    {
        const char* name = std::getenv("TONE_FAKE_SCENARIO");
        fake::Reset(ScenarioNamed(name != nullptr ? name : "silent-device"));
    }
} installScenario;

}  // namespace
