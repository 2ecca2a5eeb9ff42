// Natives of the Java class com.ktl.encoder.settings.EncChoicesJNI: the front end changes the
// selection one setting at a time and reads the selection and the lists back through callbacks
// into the calling object. Each native returns 0, which the front end does not use.
#include <jni.h>

#include "jni/JniCallbacks.h"
#include "jni/encchoices/internal/SettingsState.h"

using encchoices::settingsState;

namespace {

// The count of one list, to its "set...Cnt" callback.
jint reportCount(JNIEnv* env, jobject obj, SelectionField field, const char* callback) {
    // Reads the list stored by the last refresh and runs no query. Before the first refresh the
    // lists are empty and the count is 0.
    ktljni::callBack(env, obj, callback, "(I)V", static_cast<jint>(settingsState().lists[field].count));
    return 0;
}

// Entry i of one list, to its "set...Value" callback; an index outside the list calls nothing.
jint reportValue(JNIEnv* env, jobject obj, SelectionField field, jint i, const char* callback) {
    const encchoices::ChoiceList& list = settingsState().lists[field];
    // The count can shrink when another setting changes, so an index from an earlier count may be
    // too high. No callback then comes, and the caller keeps whatever value it had.
    if (i >= 0 && i < list.count)
        ktljni::callBack(env, obj, callback, "(I)V", static_cast<jint>(list.values[i]));
    return 0;
}

// The value is stored unchecked. The refresh that follows replaces it if the new list does not
// hold it, so the caller has to read the selection back to learn what was kept.
jint setValue(SelectionField field, jint v) {
    encchoices::setEncConfigValue(field, v);
    return 0;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getEncConfig(JNIEnv* env, jobject obj) {
    const int* sel = settingsState().encConfig;
    // The arguments must stay in the order the Java method expects; all five are ints, so the
    // signature would not reveal a swap. Rates are passed in Hz and kbps, the other three as
    // codes.
    ktljni::callBack(env, obj, "setEncConfig", "(IIIII)V", static_cast<jint>(sel[kSelDest]),
                     static_cast<jint>(sel[kSelStreamType]), static_cast<jint>(sel[kSelSampleRate]),
                     static_cast<jint>(sel[kSelChLayout]), static_cast<jint>(sel[kSelBitRate]));
    return 0;
}

// The front end reads a count first and then fetches entries 0 to count - 1 one by one. Any setter
// in between can change the lists, so both must be read again after it.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getDestFormatCnt(JNIEnv* env,
                                                                                    jobject obj) {
    return reportCount(env, obj, kSelDest, "setDestFormatCnt");
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getStreamTypeCnt(JNIEnv* env,
                                                                                    jobject obj) {
    return reportCount(env, obj, kSelStreamType, "setStreamTypeCnt");
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getSampleRateCnt(JNIEnv* env,
                                                                                    jobject obj) {
    return reportCount(env, obj, kSelSampleRate, "setSampleRateCnt");
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getChLayoutCnt(JNIEnv* env, jobject obj) {
    return reportCount(env, obj, kSelChLayout, "setChLayoutCnt");
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateCnt(JNIEnv* env, jobject obj) {
    return reportCount(env, obj, kSelBitRate, "setBitRateCnt");
}

JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getDestFormatValue(JNIEnv* env,
                                                                                      jobject obj, jint i) {
    return reportValue(env, obj, kSelDest, i, "setDestFormatValue");
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getStreamTypeValue(JNIEnv* env,
                                                                                      jobject obj, jint i) {
    return reportValue(env, obj, kSelStreamType, i, "setStreamTypeValue");
}
// Reports Hz, since the query has already converted the codes. For DVD with stream type 2, index 0
// reports 48000 and index 1 reports nothing.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getSampleRateValue(JNIEnv* env,
                                                                                      jobject obj, jint i) {
    return reportValue(env, obj, kSelSampleRate, i, "setSampleRateValue");
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getChLayoutValue(JNIEnv* env, jobject obj,
                                                                                    jint i) {
    return reportValue(env, obj, kSelChLayout, i, "setChLayoutValue");
}
// Reports kbps. A 0 can be a genuine entry for DECE lossless streams, so it does not mark the end
// of the list.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateValue(JNIEnv* env, jobject obj,
                                                                                   jint i) {
    return reportValue(env, obj, kSelBitRate, i, "setBitRateValue");
}

// Can change every later setting. From Blu-ray with type 6, 48000 Hz, layout 31 and 1509 kbps,
// choosing destination 4 gives type 4, 44100 Hz, layout 23 and 1234 kbps. Choosing DVD first sets
// the stream type to 2.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigDestFormat(JNIEnv*, jobject,
                                                                                          jint v) {
    return setValue(kSelDest, v);
}
// On Blu-ray, going from type 6 at 48000 Hz with layout 31 to type 3 moves the rate to 96000 and
// the layout to 21.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigStreamType(JNIEnv*, jobject,
                                                                                          jint v) {
    return setValue(kSelStreamType, v);
}
// Expects Hz, not a code. A rate that is not listed becomes the first entry: 44100 on Blu-ray with
// type 6 turns into 48000.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigSampleRate(JNIEnv*, jobject,
                                                                                          jint v) {
    return setValue(kSelSampleRate, v);
}
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigChLayout(JNIEnv*, jobject,
                                                                                        jint v) {
    return setValue(kSelChLayout, v);
}
// An unlisted bit rate becomes the last entry of its list: 768 on DVD with stream type 2 and
// layout 19 turns into 1509.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigBitRate(JNIEnv*, jobject,
                                                                                       jint v) {
    return setValue(kSelBitRate, v);
}

// The argument is not used.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_initEncConfig(JNIEnv*, jobject, jint) {
    // Selects DVD, stream type 2, 48000 Hz, layout 19 and 1509 kbps, discarding the current
    // selection, and fills all five lists. The 7.x filter flag keeps its value.
    encchoices::initEncConfig();
    return 0;
}

// Java method filterChLayout_7x: an underscore in a method name is written "_1" in its symbol.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_filterChLayout_17x(JNIEnv*, jobject,
                                                                                      jint v) {
    // Any value other than 0 turns the filter on. The lists are refreshed at once, so a selected
    // layout that drops out is replaced: 29 on Blu-ray with type 6 at 48000 Hz becomes 31.
    encchoices::setFilter7x(v);
    return 0;
}

} // extern "C"
