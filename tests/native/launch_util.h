// A launch through the console helper with the fake VM, for the launch and
// control tests.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "launch/launch.h"
#include "native/native.h"
#include "process/process.h"
#include "test_util.h"

struct Launched {
    jint serial = 0;
    os::Handle input = nullptr;   // the command's stdin
    os::Handle output = nullptr;  // its stdout
    os::Handle error = nullptr;   // its stderr
    std::string pendingClass, pendingMessage;
    std::vector<jint> channels;

    // A successful launch: a serial and no exception ("Launching failed"
    // returns 1 too).
    bool Ok() const { return serial > 0 && pendingClass.empty(); }
    std::string Why() const { return pendingClass + ": " + pendingMessage; }

    void CloseInput() {
        if (input != nullptr) os::CloseHandle(input);
        input = nullptr;
    }
    void CloseAll() {
        CloseInput();
        for (os::Handle* h : {&output, &error}) {
            if (*h != nullptr) os::CloseHandle(*h);
            *h = nullptr;
        }
    }
    // The next line of the command's stdout, without its line end.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        os::Dword got = 0;
        while (os::ReadFile(output, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
};

// exec0 with the given words; with a request (what stdin, stdout and stderr
// ask for), in the channels array's long form, whose reason element starts
// at 0.
inline Launched LaunchWords(const std::vector<std::string>& words, const std::vector<std::string>& env = {},
                            const char* dir = nullptr, const std::vector<jint>& request = {}) {
    FakeJvm jvm;
    jintArray channels = jvm.Ints(request.empty() ? 3 : channelsLongForm);
    if (!request.empty()) {
        std::copy(request.begin(), request.end(), jvm.IntsOf(channels).begin() + 3);
        jvm.IntsOf(channels)[channelReason] = 0;
    }
    Launched l;
    l.serial = Java_velmar_utils_trovik_Trovik_exec0(jvm.Env(), nullptr, jvm.Strings(words), jvm.Strings(env),
                                                     dir != nullptr ? jvm.String(dir) : nullptr, channels);
    l.pendingClass = jvm.pendingClass;
    l.pendingMessage = jvm.pendingMessage;
    l.channels = jvm.IntsOf(channels);
    if (!jvm.pending) {  // a stream without a pipe has 0: no handle
        l.input = os::IntToHandle(l.channels[0]);
        l.output = os::IntToHandle(l.channels[1]);
        l.error = os::IntToHandle(l.channels[2]);
    }
    EXPECT_TRUE(jvm.violations.empty()) << JniViolations(jvm);
    EXPECT_EQ(0, jvm.stringsHeld);
    return l;
}

// exec0 with the test child and the given words after it, and the request
// as LaunchWords takes it.
inline Launched LaunchChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const char* dir = nullptr, const std::vector<jint>& request = {}) {
    std::vector<std::string> words{TestChildPath()};
    words.insert(words.end(), args.begin(), args.end());
    return LaunchWords(words, env, dir, request);
}

// Leaves the table as a test in the same process should find it: every slot
// free (waited for up to 5 s in all: a helper ends moments after its
// command), and the events that free slots keep for their next launch
// closed, so that no later test meets them (their names, the creations that
// they spare).
inline void DropKeptEvents() {
    ProcessSlot* slots = processTable.load();
    if (slots == nullptr) return;
    for (int i = 0, waited = 0; i < processTableSize; i++) {
        for (; slots[i].pid.load() != 0 && waited < 500; waited++) SleepMs(10);
        if (slots[i].pid.load() != 0) continue;
        for (std::atomic<os::Handle>* event : {&slots[i].eventBreak, &slots[i].eventWait, &slots[i].eventTerm}) {
            const os::Handle h = event->exchange(nullptr);
            if (h != nullptr) os::CloseHandle(h);
        }
    }
}

// Waits up to 10 s for the exit monitor to free the slot of serial.
inline bool AwaitSlotFree(jint serial) {
    for (int i = 0; i < 1000; i++) {
        ProcessSlot* slot = FindProcessSlot(serial);
        if (slot == nullptr || slot->pid.load() == 0) return true;
        SleepMs(10);
    }
    return false;
}

// Makes the library look for its helper in a folder of the test's own
// (named in UTF-8), holding a copy of program under the helper's name (the
// real helper, or the test child standing in for a misbehaving one); puts
// the library's own folder back at its end.
struct HelperFolder {
    std::string saved = moduleDirectory;
    std::basic_string<os::Tchar> savedText = moduleDirectoryText;
    HelperFolder(const std::string& folder, const std::string& program) {
        std::filesystem::create_directories(std::filesystem::u8path(folder));
        // Copied beside and renamed over the last copy: an earlier test's
        // spawn server may still run that one (on Linux a running program's
        // file cannot be written, "Text file busy", but it can be replaced).
        const auto copy = std::filesystem::u8path(folder + "ombrix.new");
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(copy, std::filesystem::u8path(folder + "ombrix" + os::ExecutableSuffix));
        std::snprintf(moduleDirectory, sizeof moduleDirectory, "%s", folder.c_str());
        // Standard UTF-8 is read as the VM's form reads it (four-byte forms included).
        const std::int32_t units =
            ModifiedUtf8ToText(folder.c_str(), static_cast<std::int32_t>(folder.size()) + 1, moduleDirectoryText);
        EXPECT_GT(units, 0);
    }
    ~HelperFolder() {
        std::memcpy(moduleDirectory, saved.c_str(), saved.size() + 1);
        std::copy(savedText.c_str(), savedText.c_str() + savedText.size() + 1, moduleDirectoryText);
    }
    HelperFolder(const HelperFolder&) = delete;
    HelperFolder& operator=(const HelperFolder&) = delete;
};

// The round trips that both launchers must pass: the non-ASCII words through
// the arguments, an environment value and the directory (a new folder named
// dirName plus those words), each read back by the test child in the
// system's own text. run(words, env, dir) gives the child's output.
template <typename Run>
void ExpectNonAsciiRoundTrips(Run run, const std::string& dirName) {
    namespace fs = std::filesystem;
    std::vector<std::string> args{"text-args"};
    std::string lines;
    for (const std::string& word : NonAsciiWords()) {
        args.push_back(ModifiedUtf8(word));
        lines += word + "\n";
    }
    EXPECT_EQ(lines, run(args, {}, nullptr));

    const std::string value = JoinedNonAsciiWords();
    EXPECT_EQ(value + "\n", run({"text-env", "TROVIK_TEXT"}, {ModifiedUtf8("TROVIK_TEXT=" + value)}, nullptr));

    const std::string dir = ScratchDir() + dirName + " " + value;
    fs::create_directories(fs::u8path(dir));
    std::string reported = run({"text-cwd"}, {}, ModifiedUtf8(dir).c_str());
    while (!reported.empty() && (reported.back() == '\n' || reported.back() == os::PathSeparator)) reported.pop_back();
    EXPECT_TRUE(fs::equivalent(fs::u8path(dir), fs::u8path(reported))) << reported;
}

// U+0000 comes from the VM as C0 80; in a word, an entry or the directory it
// would cut the text short, so both launchers refuse it before any process
// starts, with these messages.
struct EncodedNulCase {
    const char* message;
    std::vector<std::string> words, env;
    const char* dir;
};
inline const std::vector<EncodedNulCase>& EncodedNulCases() {
    static const std::string nul = "a\xC0\x80z";
    static const std::vector<EncodedNulCase> cases{
        {"invalid null character in command", {"x", nul}, {}, nullptr},
        {"invalid null character in environment", {"x"}, {"A=" + nul}, nullptr},
        {"invalid null character in directory", {"x"}, {}, nul.c_str()},
    };
    return cases;
}
