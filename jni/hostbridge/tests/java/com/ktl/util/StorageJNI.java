package com.ktl.util;

/** Free space of the volume that holds a path, as decimal text. */
public class StorageJNI {
    static {
        System.loadLibrary("HostBridge");
    }

    public native String getAvailableSpaceAt(String path);
}
