/* The floor of the bench's launches, inside the bench's JVM: what posix_spawn, three pipes and waitpid cost when a
 * JVM calls them, with no launcher around them. Loaded by TrovikBench (System.load) for its Floor class, so that
 * the floor runs interleaved with Trovik and ProcessBuilder in the same JVM, on the same threads, under the same
 * drifts of the machine.
 *
 *   int spawn(String[] command, int[] ends)   three pipes, posix_spawn (the command's 0..2 on them), the child's
 *                                             ends closed here; ends[0..2] get the parent's ends (its stdin's
 *                                             writing end, its stdout's and stderr's reading ends); gives the pid
 *   int await(int pid)                        waitpid until the end; gives the exit code (128 + N for signal N)
 *   void closeEnd(int fd)                     closes one of the parent's ends
 *
 * The parent's ends stay open until after the wait, as Trovik's and ProcessBuilder's streams do; the bench closes
 * them afterwards, as it closes theirs. A failed system call throws java.io.IOException with its reason.
 */
#define _GNU_SOURCE /* pipe2 */
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void ThrowIo(JNIEnv* env, const char* what, int error) {
    char message[256];
    snprintf(message, sizeof message, "%s: %s", what, strerror(error));
    jclass io = (*env)->FindClass(env, "java/io/IOException");
    if (io != NULL) (*env)->ThrowNew(env, io, message);
}

/* The command as a NULL-ended array of the platform's strings; NULL with a pending exception on a failure. */
static char** CommandOf(JNIEnv* env, jobjectArray command) {
    const jsize count = (*env)->GetArrayLength(env, command);
    char** argv = calloc((size_t)count + 1, sizeof *argv);
    if (argv == NULL) {
        ThrowIo(env, "calloc", ENOMEM);
        return NULL;
    }
    for (jsize i = 0; i < count; i++) {
        jstring word = (jstring)(*env)->GetObjectArrayElement(env, command, i);
        const char* chars = (*env)->GetStringUTFChars(env, word, NULL);
        if (chars != NULL) argv[i] = strdup(chars);
        if (chars != NULL) (*env)->ReleaseStringUTFChars(env, word, chars);
        (*env)->DeleteLocalRef(env, word);
        if (argv[i] == NULL) {
            for (jsize k = 0; k < i; k++) free(argv[k]);
            free(argv);
            if (!(*env)->ExceptionCheck(env)) ThrowIo(env, "strdup", ENOMEM);
            return NULL;
        }
    }
    return argv;
}

static void FreeCommand(char** argv) {
    for (char** word = argv; *word != NULL; word++) free(*word);
    free(argv);
}

JNIEXPORT jint JNICALL Java_TrovikBench_00024Floor_spawn(JNIEnv* env, jclass floor, jobjectArray command,
                                                         jintArray ends) {
    (void)floor;
    if ((*env)->GetArrayLength(env, ends) < 3) {
        ThrowIo(env, "spawn", EINVAL);
        return -1;
    }
    char** argv = CommandOf(env, command);
    if (argv == NULL) return -1;
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int error = 0;
    const char* failed = "pipe2";
    for (int i = 0; i < 3 && error == 0; i++)
        if (pipe2(pipes[i], O_CLOEXEC) != 0) error = errno;
    pid_t child = -1;
    if (error == 0) {
        failed = "posix_spawn";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
        posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
        error = posix_spawn(&child, argv[0], &actions, NULL, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    FreeCommand(argv);
    /* The child's ends always; the parent's too when there is no child to talk to. */
    const int childEnd[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
    const int parentEnd[3] = {pipes[0][1], pipes[1][0], pipes[2][0]};
    for (int i = 0; i < 3; i++) {
        if (childEnd[i] >= 0) close(childEnd[i]);
        if (error != 0 && parentEnd[i] >= 0) close(parentEnd[i]);
    }
    if (error != 0) {
        ThrowIo(env, failed, error);
        return -1;
    }
    const jint parent[3] = {parentEnd[0], parentEnd[1], parentEnd[2]};
    (*env)->SetIntArrayRegion(env, ends, 0, 3, parent);
    return child;
}

JNIEXPORT jint JNICALL Java_TrovikBench_00024Floor_await(JNIEnv* env, jclass floor, jint pid) {
    (void)floor;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ThrowIo(env, "waitpid", errno);
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

JNIEXPORT void JNICALL Java_TrovikBench_00024Floor_closeEnd(JNIEnv* env, jclass floor, jint fd) {
    (void)floor;
    /* Linux frees the descriptor even when close fails with EINTR: never retried. */
    if (close(fd) != 0 && errno != EINTR) ThrowIo(env, "close", errno);
}
