package com.ktl.encoder.settings;

/**
 * The front end's side of libEncChoices as the tests see it: the native declarations and the
 * set... callbacks through which the library reports the selection and the allowed values.
 */
public class EncChoicesJNI {
    static {
        System.loadLibrary("EncChoices");
    }

    public native int getEncConfig();
    public native int getDestFormatCnt();
    public native int getStreamTypeCnt();
    public native int getSampleRateCnt();
    public native int getChLayoutCnt();
    public native int getBitRateCnt();
    public native int getDestFormatValue(int i);
    public native int getStreamTypeValue(int i);
    public native int getSampleRateValue(int i);
    public native int getChLayoutValue(int i);
    public native int getBitRateValue(int i);
    public native int setEncConfigDestFormat(int v);
    public native int setEncConfigStreamType(int v);
    public native int setEncConfigSampleRate(int v);
    public native int setEncConfigChLayout(int v);
    public native int setEncConfigBitRate(int v);
    public native int initEncConfig(int unused);
    public native int filterChLayout_7x(int v);

    /** Selection as last reported: destination, stream type, rate (Hz), layout, bit rate (kbps). */
    public int[] config = new int[5];
    /** Last count and last value reported, per list; -1 until a callback comes. */
    public int cnt = -1;
    public int value = -1;
    public int callbacks = 0;

    public void setEncConfig(int dest, int type, int rate, int layout, int kbps) {
        config = new int[] {dest, type, rate, layout, kbps};
        ++callbacks;
    }

    private void count(int n) { cnt = n; ++callbacks; }
    private void value(int v) { value = v; ++callbacks; }

    public void setDestFormatCnt(int n) { count(n); }
    public void setStreamTypeCnt(int n) { count(n); }
    public void setSampleRateCnt(int n) { count(n); }
    public void setChLayoutCnt(int n) { count(n); }
    public void setBitRateCnt(int n) { count(n); }
    public void setDestFormatValue(int v) { value(v); }
    public void setStreamTypeValue(int v) { value(v); }
    public void setSampleRateValue(int v) { value(v); }
    public void setChLayoutValue(int v) { value(v); }
    public void setBitRateValue(int v) { value(v); }
}
