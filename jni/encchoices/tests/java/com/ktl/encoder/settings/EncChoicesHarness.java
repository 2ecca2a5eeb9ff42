package com.ktl.encoder.settings;

import java.util.Arrays;
import java.util.function.IntSupplier;
import java.util.function.IntUnaryOperator;

/**
 * Drives libEncChoices through a real JVM: every native by its JNI symbol, every callback by
 * its name and signature. Prints FAILED lines and exits with 1 on any mismatch.
 */
public final class EncChoicesHarness {
    private static int failures = 0;
    private static final EncChoicesJNI jni = new EncChoicesJNI();

    private static void expect(String what, int[] expected, int[] actual) {
        if (!Arrays.equals(expected, actual)) {
            System.out.println("FAILED " + what + ": expected " + Arrays.toString(expected)
                               + ", got " + Arrays.toString(actual));
            ++failures;
        }
    }

    private static void expect(String what, int expected, int actual) {
        expect(what, new int[] {expected}, new int[] {actual});
    }

    /** A list read the way the front end reads it: its count, then each entry. */
    private static int[] list(IntSupplier count, IntUnaryOperator valueAt) {
        jni.cnt = -1;
        count.getAsInt();
        int[] values = new int[jni.cnt];
        for (int i = 0; i < values.length; ++i) {
            jni.value = -1;
            valueAt.applyAsInt(i);
            values[i] = jni.value;
        }
        return values;
    }

    private static int[] config() {
        jni.getEncConfig();
        return jni.config;
    }

    public static void main(String[] args) {
        jni.initEncConfig(0);
        expect("selection after initEncConfig", new int[] {3, 2, 48000, 19, 1509}, config());
        expect("destinations", new int[] {1, 2, 3, 4, 5}, list(jni::getDestFormatCnt, jni::getDestFormatValue));
        expect("stream types", new int[] {2, 3, 4}, list(jni::getStreamTypeCnt, jni::getStreamTypeValue));
        expect("sample rates", new int[] {48000}, list(jni::getSampleRateCnt, jni::getSampleRateValue));
        expect("layouts", new int[] {4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
               list(jni::getChLayoutCnt, jni::getChLayoutValue));
        expect("bit rates", new int[] {754, 1509}, list(jni::getBitRateCnt, jni::getBitRateValue));

        // An index outside a list calls nothing back.
        int before = jni.callbacks;
        jni.getBitRateValue(2);
        jni.getStreamTypeValue(-1);
        jni.getDestFormatValue(1 << 30);
        expect("callbacks for indices outside the lists", before, jni.callbacks);

        // Blu-ray lossless, 7.1 with wide speakers; the 7.x filter moves it to the last 7.1 left.
        jni.setEncConfigDestFormat(1);
        jni.setEncConfigStreamType(6);
        jni.setEncConfigChLayout(25);
        expect("Blu-ray lossless 7.1", new int[] {1, 6, 48000, 25, 1509}, config());
        int[] unfiltered = list(jni::getChLayoutCnt, jni::getChLayoutValue);
        expect("layout 25 offered without the 7.x filter", 1,
               Arrays.stream(unfiltered).anyMatch(v -> v == 25) ? 1 : 0);
        jni.filterChLayout_7x(1);
        expect("7.x filter on", new int[] {1, 6, 48000, 31, 1509}, config());
        expect("layouts with the 7.x filter",
               new int[] {4, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 28, 31},
               list(jni::getChLayoutCnt, jni::getChLayoutValue));
        // Turned off, the filter gives back the layouts it took away.
        jni.filterChLayout_7x(0);
        expect("layouts with the 7.x filter off again", unfiltered,
               list(jni::getChLayoutCnt, jni::getChLayoutValue));

        // Sample rate and bit rate setters, then DVD forcing the core stream type.
        jni.setEncConfigSampleRate(96000);
        jni.setEncConfigBitRate(960);
        expect("96 kHz at 960 kbps", new int[] {1, 6, 96000, 31, 960}, config());
        jni.setEncConfigDestFormat(3);
        expect("DVD", new int[] {3, 2, 48000, 19, 1509}, config());
        jni.setEncConfigDestFormat(7);
        expect("destination 7", new int[] {5, 2, 48000, 19, 1509}, config());

        if (failures > 0) {
            System.exit(1);
        }
        System.out.println("EncChoices through JNI: all checks passed");
    }
}
