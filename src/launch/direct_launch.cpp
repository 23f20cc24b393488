// exec1: the direct launch of a command in a new console of its own, with
// no pipes, no helper and no slot. Runs on the calling Java thread, takes no
// lock and keeps nothing of the process it starts.
#include "launch/launch.h"
#include "native/native.h"

jint Exec1(JNIEnv* env, jobjectArray cmdarray, jobjectArray envp, jstring dir) {
    if (cmdarray == nullptr) {
        ThrowByName(env, "java/lang/NullPointerException", "No command line specified");
        return 0;
    }
    const jsize wordCount = env->GetArrayLength(cmdarray);
    const jsize entryCount = envp != nullptr ? env->GetArrayLength(envp) : 0;  // null: as an empty one
    char commandLine[commandLineSize];
    LaunchText text;
    if (!AssembleLaunchText(env, cmdarray, wordCount, envp, entryCount, dir, commandLine, 0, &text)) return 0;

    os::StartupInfo startup{};
    startup.cb = sizeof startup;
    os::ProcessInformation info{};
    const bool started = os::CreateProcess(nullptr, text.commandLine, nullptr, nullptr, 1,
                                           os::CreateNewConsole | os::CreateUnicodeEnvironment, text.Environment(),
                                           text.directory, &startup, &info);
    const os::Dword error = os::GetLastError();
    FreeLaunchText(&text);
    if (!started) {
        ThrowSystemError(env, error);
        return -1;
    }
    os::CloseHandle(info.hThread);
    os::CloseHandle(info.hProcess);
    return static_cast<jint>(info.dwProcessId);
}
