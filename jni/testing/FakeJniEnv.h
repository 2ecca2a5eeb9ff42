// A recording JNIEnv for testing the natives without a JVM, under the sanitizers.
//
// It answers the JNI functions the natives use (object class, method lookup, void calls with int
// arguments, local references, string characters, new UTF strings, exceptions) and records what
// the natives did: every callback with its arguments, class references not released, string
// characters not released, and any JNI call made while an exception was pending (a misuse that
// a JVM punishes). Any other JNI function is a null pointer and crashes the test.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ktljni::testing {

// One call back into Java: method name and its int arguments.
struct Callback {
    std::string name;
    std::vector<int> args;
    bool operator==(const Callback&) const = default;
};

class FakeJniEnv {
  public:
    FakeJniEnv() {
        std::memset(&table_, 0, sizeof table_);
        table_.GetObjectClass = &getObjectClass;
        table_.GetMethodID = &getMethodID;
        table_.CallVoidMethodV = &callVoidMethodV;
        table_.DeleteLocalRef = &deleteLocalRef;
        table_.ExceptionCheck = &exceptionCheck;
        table_.ExceptionClear = &exceptionClear;
        table_.GetStringLength = &getStringLength;
        table_.GetStringChars = &getStringChars;
        table_.ReleaseStringChars = &releaseStringChars;
        table_.NewStringUTF = &newStringUTF;
        env_.self = this;
        env_.functions = &table_;
    }
    FakeJniEnv(const FakeJniEnv&) = delete;
    FakeJniEnv& operator=(const FakeJniEnv&) = delete;

    JNIEnv* env() { return &env_; }
    // The calling Java object (an opaque token).
    jobject object() { return reinterpret_cast<jobject>(&objectToken_); }
    // A Java string of UTF-16 units, owned by the fake.
    jstring string(std::u16string units) {
        strings_.push_back(std::make_unique<std::u16string>(std::move(units)));
        return reinterpret_cast<jstring>(strings_.back().get());
    }

    // Behaviour switches.
    std::set<std::string> missingMethods; // GetMethodID fails (NoSuchMethodError) for these
    bool noClass = false;                 // GetObjectClass returns null
    bool noChars = false;                 // GetStringChars returns null
    std::string throwingMethod;           // this callback leaves an exception pending

    // What the natives did.
    std::vector<Callback> calls;
    std::vector<std::string> newStrings; // texts given to NewStringUTF
    int liveClassRefs = 0;               // GetObjectClass minus DeleteLocalRef
    int liveChars = 0;                   // GetStringChars minus ReleaseStringChars
    int callsWithPendingException = 0;
    bool exceptionPending = false;

  private:
    // A JNIEnv whose first member is the function table, followed by the fake it belongs to.
    struct Env : JNIEnv {
        FakeJniEnv* self;
    };
    struct Method {
        std::string name, signature;
    };

    static FakeJniEnv& of(JNIEnv* env) { return *static_cast<Env*>(env)->self; }
    void touch() { callsWithPendingException += exceptionPending ? 1 : 0; }

    static jclass JNICALL getObjectClass(JNIEnv* env, jobject) {
        FakeJniEnv& f = of(env);
        f.touch();
        if (f.noClass) return nullptr;
        ++f.liveClassRefs;
        return reinterpret_cast<jclass>(&f.classToken_);
    }
    static jmethodID JNICALL getMethodID(JNIEnv* env, jclass, const char* name, const char* sig) {
        FakeJniEnv& f = of(env);
        f.touch();
        if (f.missingMethods.count(name) != 0) {
            f.exceptionPending = true;
            return nullptr;
        }
        f.methods_.push_back(std::make_unique<Method>(Method{name, sig}));
        return reinterpret_cast<jmethodID>(f.methods_.back().get());
    }
    static void JNICALL callVoidMethodV(JNIEnv* env, jobject, jmethodID id, va_list args) {
        FakeJniEnv& f = of(env);
        f.touch();
        const Method& m = *reinterpret_cast<Method*>(id);
        Callback call{m.name, {}};
        // Signatures here take ints only: "(I...)V".
        for (std::size_t i = 1; i < m.signature.size() && m.signature[i] == 'I'; ++i)
            call.args.push_back(va_arg(args, jint));
        f.calls.push_back(call);
        if (m.name == f.throwingMethod) f.exceptionPending = true;
    }
    static void JNICALL deleteLocalRef(JNIEnv* env, jobject) {
        FakeJniEnv& f = of(env);
        --f.liveClassRefs;
    }
    static jboolean JNICALL exceptionCheck(JNIEnv* env) {
        return of(env).exceptionPending ? JNI_TRUE : JNI_FALSE;
    }
    static void JNICALL exceptionClear(JNIEnv* env) { of(env).exceptionPending = false; }
    static jsize JNICALL getStringLength(JNIEnv* env, jstring s) {
        of(env).touch();
        return static_cast<jsize>(reinterpret_cast<std::u16string*>(s)->size());
    }
    static const jchar* JNICALL getStringChars(JNIEnv* env, jstring s, jboolean* isCopy) {
        FakeJniEnv& f = of(env);
        f.touch();
        if (isCopy != nullptr) *isCopy = JNI_FALSE;
        if (f.noChars) return nullptr;
        ++f.liveChars;
        return reinterpret_cast<const jchar*>(reinterpret_cast<std::u16string*>(s)->data());
    }
    static void JNICALL releaseStringChars(JNIEnv* env, jstring, const jchar*) { --of(env).liveChars; }
    static jstring JNICALL newStringUTF(JNIEnv* env, const char* utf) {
        FakeJniEnv& f = of(env);
        f.touch();
        f.newStrings.emplace_back(utf);
        return f.string(u"");
    }

    JNINativeInterface_ table_;
    Env env_;
    int objectToken_ = 0;
    int classToken_ = 0;
    std::vector<std::unique_ptr<Method>> methods_;
    std::vector<std::unique_ptr<std::u16string>> strings_;
};

} // namespace ktljni::testing
