// Natives of libHostBridge: the audio-file format (com.ktl.KTLEncoder.WavInfo), the free space
// of a volume (com.ktl.util.StorageJNI) and four process natives that do nothing on this platform
// (com.ktl.KTLEncoder.JNIWin32).
//
// Java paths (UTF-16) become UTF-8 in a 1024-byte buffer before they reach the file system; a
// path that cannot be converted (ill-formed, or too long for the buffer) is an error, never an
// empty path. The characters of every Java string are released on every path out.
#include <jni.h>

#include <cstdio>

#include "jni/JniCallbacks.h"
#include "jni/hostbridge/internal/HostBridge.h"
#include "jni/hostbridge/internal/UtfConvert.h"

namespace {

constexpr int kPathBytes = 1024;

// The characters of a Java string, held until the end of the native's scope.
class JavaChars {
  public:
    JavaChars(JNIEnv* env, jstring s) : env_(env), s_(s) {
        if (s_ != nullptr) {
            chars_ = env_->GetStringChars(s_, nullptr);
            if (chars_ != nullptr) length_ = env_->GetStringLength(s_);
        }
    }
    ~JavaChars() {
        if (chars_ != nullptr) env_->ReleaseStringChars(s_, chars_);
    }
    JavaChars(const JavaChars&) = delete;
    JavaChars& operator=(const JavaChars&) = delete;

    bool obtained() const { return chars_ != nullptr; }
    // The string as a NUL-terminated UTF-8 path; false when it does not convert.
    bool toPath(char (&path)[kPathBytes]) const {
        return UTF16ToUTF8(reinterpret_cast<const unsigned short*>(chars_), length_, path, kPathBytes) ==
               kUtfOk;
    }

  private:
    JNIEnv* env_;
    jstring s_;
    const jchar* chars_ = nullptr;
    jsize length_ = 0;
};

// The six format callbacks of the calling object, in order; a missing one is skipped, an
// exception thrown by one ends the calls.
int reportFormat(JNIEnv* env, jobject obj, const AudioFormatInfo& info) {
    ktljni::CallerClass cls(env, obj);
    if (cls.get() == nullptr) return kAudioFileNotRecognised;
    const struct {
        const char* name;
        jint value;
    } callbacks[] = {
        {"setFormat", info.formatTag},
        {"setChannelCnt", info.channels},
        {"setSampleRate", static_cast<jint>(info.sampleRate)},
        {"setByteRate", static_cast<jint>(info.byteRate)},
        {"setBlockAlign", info.blockAlign},
        {"setBitWidth", info.bitsPerSample},
    };
    for (const auto& c : callbacks) {
        if (env->ExceptionCheck()) break;
        ktljni::callVoid(env, obj, cls.get(), c.name, "(I)V", c.value);
    }
    return kAudioFileOk;
}

} // namespace

extern "C" {

// Format of the WAV or AIFF file a path names, reported through setFormat, setChannelCnt,
// setSampleRate, setByteRate, setBlockAlign and setBitWidth; the empty path reports zeros.
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_WavInfo__1wavGetFormat(JNIEnv* env, jobject obj,
                                                                      jstring path) {
    JavaChars chars(env, path);
    char utf8[kPathBytes];
    if (!chars.obtained() || !chars.toPath(utf8)) return kAudioFileNotRecognised;
    AudioFormatInfo info = {};
    int result = utf8[0] == 0 ? kAudioFileOk : hostbridge::readAudioFileFormat(utf8, &info);
    if (result == kAudioFileOk) result = reportFormat(env, obj, info);
    return result;
}

// Free bytes on the volume holding a path, as decimal text; "-1" when it cannot be found or the
// path does not convert, "-2" when the string's characters cannot be obtained.
JNIEXPORT jstring JNICALL Java_com_ktl_util_StorageJNI_getAvailableSpaceAt(JNIEnv* env, jobject,
                                                                           jstring path) {
    char answer[32];
    {
        JavaChars chars(env, path);
        char utf8[kPathBytes];
        unsigned long long bytes = 0;
        if (!chars.obtained())
            std::snprintf(answer, sizeof answer, "%d", -2);
        else if (!chars.toPath(utf8) || getAvailableSpace(utf8, &bytes) != 0)
            std::snprintf(answer, sizeof answer, "%d", -1);
        else
            std::snprintf(answer, sizeof answer, "%llu", bytes);
    }
    return env->NewStringUTF(answer);
}

// Process control is not offered on this platform: these take no action and read no argument.
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processCbAlloc(JNIEnv*, jobject) {
    return 1;
}
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processCbFree(JNIEnv*, jobject) {
    return 1;
}
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processExec(JNIEnv*, jobject) {
    return 1;
}
JNIEXPORT jint JNICALL Java_com_ktl_KTLEncoder_JNIWin32__1processKill(JNIEnv*, jobject) {
    return -1;
}

} // extern "C"
