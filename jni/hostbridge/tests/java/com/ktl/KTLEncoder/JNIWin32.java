package com.ktl.KTLEncoder;

/** Process-control natives; on this platform they do nothing. */
public class JNIWin32 {
    static {
        System.loadLibrary("HostBridge");
    }

    public native int _processCbAlloc();
    public native int _processCbFree();
    public native int _processExec();
    public native int _processKill();
}
