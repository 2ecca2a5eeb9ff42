// The selection state, its refresh and the JNI natives (through a recording JNIEnv).
#include "jni/encchoices/internal/SettingsState.h"
#include "jni/testing/FakeJniEnv.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

extern "C" {
// Drives the encoder selection, five settings kept in one process-wide state together with a list
// of allowed choices for each, and checks what a refresh leaves in it. A test writes or
// initialises a selection, triggers a refresh directly or through a setter, the filter switch or a
// native, and compares the settings and lists with literal values. One recursive walk instead
// follows the lists themselves and recomputes each one through the queries. The native tests pass
// a recording environment and check which callbacks reached it. Because the state outlives a test,
// those that compare settings first establish their own selection.
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getEncConfig(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getChLayoutCnt(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateCnt(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getSampleRateValue(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateValue(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_getDestFormatValue(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigDestFormat(JNIEnv*, jobject,
                                                                                          jint);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_initEncConfig(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_ktl_encoder_settings_EncChoicesJNI_filterChLayout_17x(JNIEnv*, jobject, jint);
}

namespace {

using encchoices::settingsState;
using Selection = std::array<int, kSelFields>;
using List = std::vector<int>;
using ktljni::testing::Callback;
using ktljni::testing::FakeJniEnv;

// Returns a copy, so a selection saved here stays as it was when a later refresh rewrites the
// state.
Selection selection() {
    const int* s = settingsState().encConfig;
    return {s[0], s[1], s[2], s[3], s[4]};
}

// Writes the settings without refreshing: the lists still belong to the previous selection, and
// the new combination may not be allowed. Callers follow it with a refresh or with a setter that
// refreshes.
void setRaw(Selection s) {
    for (int i = 0; i < kSelFields; ++i)
        settingsState().encConfig[i] = s[i];
}

// Copies the first count entries only; whatever lies beyond them in the fixed array takes no part
// in comparisons.
List list(SelectionField field) {
    const encchoices::ChoiceList& l = settingsState().lists[field];
    return List(l.values, l.values + l.count);
}

class SettingsTest : public ::testing::Test {
  protected:
    // The filter is process-wide and one test below ends with it on, so it is switched off before
    // each test; otherwise layout results would depend on the order of the tests.
    void SetUp() override { encchoices::setFilter7x(0); }
};

TEST_F(SettingsTest, InitSelectsDvdAndListsItsChoices) {
    // Differs from the expected result in all five settings, so a setting that the initialisation
    // left alone would show.
    setRaw({1, 1, 44100, 2, 100});
    encchoices::initEncConfig();
    EXPECT_EQ(selection(), (Selection{3, 2, 48000, 19, 1509}));
    EXPECT_EQ(list(kSelDest), (List{1, 2, 3, 4, 5}));
    EXPECT_EQ(list(kSelStreamType), (List{2, 3, 4}));
    EXPECT_EQ(list(kSelSampleRate), (List{48000}));
    // Layout 8 is absent: the list is 4 to 7, 9, then 10 to 19, fifteen entries in ascending
    // order.
    List layouts = {4, 5, 6, 7, 9};
    for (int c = 10; c <= 19; ++c)
        layouts.push_back(c);
    EXPECT_EQ(list(kSelChLayout), layouts);
    EXPECT_EQ(list(kSelBitRate), (List{754, 1509}));
}

// A selection set directly, refreshed, and the selection the refresh rules leave.
struct RefreshCase {
    Selection before;
    Selection after;
};

TEST_F(SettingsTest, RefreshReplacesSettingsThatAreNotAllowed) {
    const RefreshCase cases[] = {
        {{1, 1, 44100, 2, 100}, {1, 6, 48000, 31, 1509}},   // last type, first rate, last layout and bit rate
        {{4, 6, 96000, 25, 1509}, {4, 4, 44100, 23, 1234}}, // music disc
        {{7, 1, 44100, 2, 100}, {5, 1, 48000, 2, 256}},     // destination 7 becomes the last, DECE
        {{0, 0, 0, 0, 0}, {5, 6, 48000, 31, 0}},            // nothing allowed; DECE 7.1 lossless allows 0
        {{2, 6, 192000, 19, 0}, {2, 1, 48000, 3, 256}},     // secondary audio: low bit rate only
        {{5, 6, 48000, 19, 0}, {5, 6, 48000, 19, 0}},       // DECE lossless 5.1 keeps bit rate 0
        {{4, 2, 88200, 19, 1234}, {4, 2, 88200, 9, 1234}},  // music disc 88.2 kHz: two channels only
    };
    for (const RefreshCase& c : cases) {
        setRaw(c.before);
        encchoices::encConfigRefresh();
        EXPECT_EQ(selection(), c.after) << "from " << c.before[0] << "," << c.before[1] << "," << c.before[2];
    }
}

// Setting destination 7 from the state the refresh leaves for (1, 1, 44100, 2, 100): the stream
// type 6, 48000 Hz, layout 31 and 1509 kbps all stay allowed under DECE, so only the
// destination changes (to 5, the last of the list).
TEST_F(SettingsTest, DestinationSevenFromTheRefreshedState) {
    setRaw({1, 1, 44100, 2, 100});
    encchoices::encConfigRefresh();
    ASSERT_EQ(selection(), (Selection{1, 6, 48000, 31, 1509}));
    encchoices::setEncConfigValue(kSelDest, 7);
    EXPECT_EQ(selection(), (Selection{5, 6, 48000, 31, 1509}));
}

TEST_F(SettingsTest, DvdForcesCoreStreamTypeBeforeTheLists) {
    setRaw({1, 6, 96000, 31, 1509});
    encchoices::setEncConfigValue(kSelDest, 3);
    // 96000 gives way to 48000, the only DVD rate, and layout 31 to 19, the last in the list; 1509
    // is already allowed and stays.
    EXPECT_EQ(selection(), (Selection{3, 2, 48000, 19, 1509}));
    // Without the forced type, stream type 6 would have become 4 (the last DVD type).
    EXPECT_EQ(list(kSelStreamType), (List{2, 3, 4}));
}

TEST_F(SettingsTest, SevenXFilterMovesLayout25To31) {
    setRaw({1, 6, 48000, 25, 1509});
    encchoices::encConfigRefresh();
    ASSERT_EQ(selection()[kSelChLayout], 25);
    // No explicit refresh follows: switching the filter must itself refresh the selection for 25
    // to become 31.
    encchoices::setFilter7x(1);
    EXPECT_EQ(selection(), (Selection{1, 6, 48000, 31, 1509}));
    encchoices::setFilter7x(0);
}

// Walks every selection the refresh can produce, each setting chosen from the list computed
// before it, with the 7.x filter off and on: every list of the chain is non-empty and every query
// answers 0 (a failing query would leave a list unrefreshed, caught by the recomputation below).
void walk(int field, int* visited) {
    if (field == kSelFields) {
        ++*visited;
        const Selection sel = selection();
        int copy[kSelFields];
        using Query = int (*)(int*, int*, int*);
        // The order must match SelectionField, because f picks the query, the stored list and the
        // setting alike.
        const Query queries[] = {EncChoices_GetDestFormats, EncChoices_GetStreamTypes,
                                 EncChoices_GetSampleRates, EncChoices_GetChLayouts, EncChoices_GetBitRates};
        for (int f = 0; f < kSelFields; ++f) {
            // The queries take a non-const pointer, so the copy is refilled each time and nothing
            // one query writes can reach the next.
            for (int i = 0; i < kSelFields; ++i)
                copy[i] = sel[i];
            int values[kChoiceListRoom];
            int count = 0;
            // A failed ASSERT leaves only the current call of walk; the calls above it carry on
            // with their next value.
            ASSERT_EQ(queries[f](copy, values, &count), 0) << "query " << f;
            ASSERT_GT(count, 0);
            ASSERT_EQ(List(values, values + count), list(static_cast<SelectionField>(f)));
            bool listed = false;
            for (int i = 0; i < count; ++i)
                listed = listed || values[i] == sel[f];
            ASSERT_TRUE(listed) << "setting " << f << " = " << sel[f] << " not allowed";
        }
        return;
    }
    // This has to be a copy, since setting a value below refreshes the stored lists while the loop
    // is still running.
    const List choices = list(static_cast<SelectionField>(field));
    ASSERT_FALSE(choices.empty()) << "field " << field;
    const Selection saved = selection();
    for (int value : choices) {
        // The previous value's refresh and the deeper calls changed later settings too, so each
        // value starts again from the whole saved selection.
        setRaw(saved);
        encchoices::setEncConfigValue(static_cast<SelectionField>(field), value);
        ASSERT_EQ(selection()[field], field == kSelDest && value == 3 ? 3 : value);
        walk(field + 1, visited);
    }
    setRaw(saved);
    // Restoring the raw settings leaves the lists of the last value tried; the refresh brings them
    // back in line with the selection.
    encchoices::encConfigRefresh();
}

TEST_F(SettingsTest, EveryReachableSelectionIsConsistent) {
    for (int on : {0, 1}) {
        encchoices::initEncConfig();
        encchoices::setFilter7x(on);
        int visited = 0;
        walk(kSelDest, &visited);
        // A lower bound on complete selections, so a walk that ends early on short lists cannot
        // pass unnoticed.
        EXPECT_GT(visited, 500) << "filter " << on;
    }
    encchoices::setFilter7x(0);
}

// ---- Natives ----

TEST_F(SettingsTest, NativesReportThroughCallbacks) {
    FakeJniEnv fake;
    Java_com_ktl_encoder_settings_EncChoicesJNI_initEncConfig(fake.env(), fake.object(), 123);
    Java_com_ktl_encoder_settings_EncChoicesJNI_getEncConfig(fake.env(), fake.object());
    Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateCnt(fake.env(), fake.object());
    Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateValue(fake.env(), fake.object(), 1);
    Java_com_ktl_encoder_settings_EncChoicesJNI_getSampleRateValue(fake.env(), fake.object(), 0);
    // Five native calls but four callbacks: initEncConfig reports nothing. Indexes count from
    // zero, so index 1 of the bit rates {754, 1509} gives 1509.
    const std::vector<Callback> expected = {
        {"setEncConfig", {3, 2, 48000, 19, 1509}},
        {"setBitRateCnt", {2}},
        {"setBitRateValue", {1509}},
        {"setSampleRateValue", {48000}},
    };
    EXPECT_EQ(fake.calls, expected);
    EXPECT_EQ(fake.liveClassRefs, 0);
    EXPECT_FALSE(fake.exceptionPending);
}

TEST_F(SettingsTest, IndexOutsideAListCallsNothing) {
    FakeJniEnv fake;
    Java_com_ktl_encoder_settings_EncChoicesJNI_initEncConfig(fake.env(), fake.object(), 0);
    // The DVD bit rate list has two entries, so 2 is the first index past its end. 1 << 30 times a
    // four-byte int is 2^32, which would wrap to offset 0 in 32-bit arithmetic.
    for (jint i : {2, -1, 1 << 30})
        Java_com_ktl_encoder_settings_EncChoicesJNI_getBitRateValue(fake.env(), fake.object(), i);
    // Five destinations are listed, so the last valid index is 4.
    Java_com_ktl_encoder_settings_EncChoicesJNI_getDestFormatValue(fake.env(), fake.object(), 5);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(fake.liveClassRefs, 0);
}

TEST_F(SettingsTest, MissingCallbackOrClassIsSkippedCleanly) {
    FakeJniEnv fake;
    fake.missingMethods = {"setEncConfig"};
    Java_com_ktl_encoder_settings_EncChoicesJNI_getEncConfig(fake.env(), fake.object());
    Java_com_ktl_encoder_settings_EncChoicesJNI_getChLayoutCnt(fake.env(), fake.object());
    // Must be an ASSERT, because calls[0] is read next. The one call shows that the second native
    // still works after the first found no callback.
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].name, "setChLayoutCnt");
    EXPECT_FALSE(fake.exceptionPending);
    // A failed method lookup raises a Java exception, which has to be cleared before further JNI
    // calls are made.
    EXPECT_EQ(fake.callsWithPendingException, 0);
    EXPECT_EQ(fake.liveClassRefs, 0);

    FakeJniEnv noClass;
    noClass.noClass = true;
    Java_com_ktl_encoder_settings_EncChoicesJNI_getEncConfig(noClass.env(), noClass.object());
    EXPECT_TRUE(noClass.calls.empty());
}

TEST_F(SettingsTest, SettersAndFilterNativeRefresh) {
    FakeJniEnv fake;
    setRaw({1, 1, 44100, 2, 100});
    encchoices::encConfigRefresh();
    // Goes through the same steps as the direct setter test: 7 is not in the list and becomes 5,
    // while the other four settings stay.
    Java_com_ktl_encoder_settings_EncChoicesJNI_setEncConfigDestFormat(fake.env(), fake.object(), 7);
    EXPECT_EQ(selection(), (Selection{5, 6, 48000, 31, 1509}));
    setRaw({1, 6, 48000, 25, 1509});
    Java_com_ktl_encoder_settings_EncChoicesJNI_filterChLayout_17x(fake.env(), fake.object(), 1);
    EXPECT_EQ(selection(), (Selection{1, 6, 48000, 31, 1509}));
    EXPECT_EQ(filter7xChLayoutsEnabled(), 1);
    // The setter and the filter native change the state silently; values reach Java only through
    // the getters.
    EXPECT_TRUE(fake.calls.empty());
}

} // namespace
