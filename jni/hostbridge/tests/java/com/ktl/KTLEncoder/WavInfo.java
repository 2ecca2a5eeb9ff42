package com.ktl.KTLEncoder;

/** The front end's audio-file format query: one native and the six callbacks it calls. */
public class WavInfo {
    static {
        System.loadLibrary("HostBridge");
    }

    public native int _wavGetFormat(String path);

    /** Values as reported; -1 until a callback comes. */
    public int format = -1, channels = -1, sampleRate = -1, byteRate = -1, blockAlign = -1, bitWidth = -1;
    public int callbacks = 0;

    public void setFormat(int v) { format = v; ++callbacks; }
    public void setChannelCnt(int v) { channels = v; ++callbacks; }
    public void setSampleRate(int v) { sampleRate = v; ++callbacks; }
    public void setByteRate(int v) { byteRate = v; ++callbacks; }
    public void setBlockAlign(int v) { blockAlign = v; ++callbacks; }
    public void setBitWidth(int v) { bitWidth = v; ++callbacks; }
}
