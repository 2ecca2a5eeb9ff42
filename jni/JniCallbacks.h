// Calls from the front end's native libraries back into the calling Java object.
//
// A callback is found anew at every call: the object's class, then the method by name and
// signature. A missing class or method skips the call; the NoSuchMethodError that the JVM raises
// for a missing method is cleared, so the native can go on calling JNI and returns to Java with
// no exception pending. The class reference is released before returning.
#pragma once

#include <jni.h>

namespace ktljni {

// The method of obj's class with this name and signature, or null (exception cleared).
inline jmethodID findCallback(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    jmethodID method = env->GetMethodID(cls, name, sig);
    if (method == nullptr && env->ExceptionCheck()) env->ExceptionClear();
    return method;
}

// Calls the void method name(sig) of obj with args; false when it could not be called or threw
// (the callback's exception stays pending for Java to see).
template <typename... Args>
bool callVoid(JNIEnv* env, jobject obj, jclass cls, const char* name, const char* sig, Args... args) {
    jmethodID method = findCallback(env, cls, name, sig);
    if (method == nullptr) return false;
    env->CallVoidMethod(obj, method, args...);
    return !env->ExceptionCheck();
}

// Holds the class of the calling object for a set of callbacks and releases it.
class CallerClass {
  public:
    CallerClass(JNIEnv* env, jobject obj) : env_(env), cls_(env->GetObjectClass(obj)) {}
    ~CallerClass() {
        if (cls_ != nullptr) env_->DeleteLocalRef(cls_);
    }
    CallerClass(const CallerClass&) = delete;
    CallerClass& operator=(const CallerClass&) = delete;
    jclass get() const { return cls_; }

  private:
    JNIEnv* env_;
    jclass cls_;
};

// One callback on obj: class, method, call, class released. Skipped when either is missing.
template <typename... Args>
void callBack(JNIEnv* env, jobject obj, const char* name, const char* sig, Args... args) {
    CallerClass cls(env, obj);
    if (cls.get() != nullptr) callVoid(env, obj, cls.get(), name, sig, args...);
}

} // namespace ktljni
