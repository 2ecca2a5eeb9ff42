package com.ktl.KTLEncoder;

import com.ktl.util.StorageJNI;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Arrays;

/**
 * Drives libHostBridge through a real JVM. Audio files are made with sox or byte by byte in the
 * work folder given as the only argument. Prints FAILED lines and exits with 1 on any mismatch.
 */
public final class HostBridgeHarness {
    private static int failures = 0;
    private static Path work;

    private static void expect(String what, Object expected, Object actual) {
        boolean same = expected instanceof int[] ? Arrays.equals((int[]) expected, (int[]) actual)
                                                 : expected.equals(actual);
        if (!same) {
            String e = expected instanceof int[] ? Arrays.toString((int[]) expected) : expected.toString();
            String a = actual instanceof int[] ? Arrays.toString((int[]) actual) : String.valueOf(actual);
            System.out.println("FAILED " + what + ": expected " + e + ", got " + a);
            ++failures;
        }
    }

    private static Path sox(String name, String... format) throws IOException, InterruptedException {
        Path out = work.resolve(name);
        String[] cmd = new String[format.length + 6];
        cmd[0] = "sox";
        cmd[1] = "-n";
        System.arraycopy(format, 0, cmd, 2, format.length);
        cmd[format.length + 2] = out.toString();
        cmd[format.length + 3] = "synth";
        cmd[format.length + 4] = "0.01";
        cmd[format.length + 5] = "sine";
        Process p = new ProcessBuilder(cmd).inheritIO().start();
        if (p.waitFor() != 0) {
            throw new IOException("sox failed for " + name);
        }
        return out;
    }

    /** Result code and the six reported values (or -1 where no callback came). */
    private static int[] format(String path) {
        WavInfo info = new WavInfo();
        int result = info._wavGetFormat(path);
        return new int[] {result, info.callbacks, info.format, info.channels, info.sampleRate, info.byteRate,
                          info.blockAlign, info.bitWidth};
    }

    private static int[] reported(int format, int channels, int rate, int byteRate, int align, int bits) {
        return new int[] {0, 6, format, channels, rate, byteRate, align, bits};
    }

    private static final int[] NOTHING = {-1, -1, -1, -1, -1, -1};

    private static int[] failed(int code) {
        int[] r = new int[8];
        r[0] = code;
        System.arraycopy(NOTHING, 0, r, 2, 6);
        return r;
    }

    /** A RIFF WAVE file whose first chunk has an odd size (3 bytes and a pad byte) before "fmt ". */
    private static Path oddChunkWav() throws IOException {
        ByteBuffer b = ByteBuffer.allocate(12 + 8 + 4 + 8 + 16 + 8 + 4).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes()).putInt(b.capacity() - 8).put("WAVE".getBytes());
        b.put("odd ".getBytes()).putInt(3).put(new byte[] {1, 2, 3, 0});
        b.put("fmt ".getBytes()).putInt(16);
        b.putShort((short) 1).putShort((short) 6).putInt(44100).putInt(44100 * 18).putShort((short) 18)
            .putShort((short) 24);
        b.put("data".getBytes()).putInt(4).putInt(0);
        Path out = work.resolve("oddchunk.wav");
        Files.write(out, b.array());
        return out;
    }

    /** A copy of an AIFF file whose COMM chunk says 20 bits per sample. */
    private static Path twentyBit(Path aiff) throws IOException {
        byte[] bytes = Files.readAllBytes(aiff);
        for (int i = 12; i + 16 < bytes.length; ++i) {
            if (bytes[i] == 'C' && bytes[i + 1] == 'O' && bytes[i + 2] == 'M' && bytes[i + 3] == 'M') {
                bytes[i + 8 + 6] = 0;
                bytes[i + 8 + 7] = 20;
                Path out = work.resolve("20bit.aiff");
                Files.write(out, bytes);
                return out;
            }
        }
        throw new IOException("no COMM chunk in " + aiff);
    }

    public static void main(String[] args) throws Exception {
        work = Path.of(args[0]);
        Files.createDirectories(work);

        Path stereo48 = sox("stereo48k.aiff", "-r", "48000", "-c", "2", "-b", "16");
        expect("stereo 16-bit AIFF at 48 kHz", reported(0, 2, 48000, 0, 4, 16), format(stereo48.toString()));
        Path upper = work.resolve("copy.AIFF");
        Files.copy(stereo48, upper, StandardCopyOption.REPLACE_EXISTING);
        expect(".AIFF", reported(0, 2, 48000, 0, 4, 16), format(upper.toString()));

        Path at32k = sox("at32k.aif", "-r", "32000", "-c", "1", "-b", "16");
        expect("AIFF at 32 kHz", failed(5), format(at32k.toString()));
        Path deep = sox("24bit.aiff", "-r", "44100", "-c", "2", "-b", "24");
        expect("24-bit AIFF", reported(0, 2, 44100, 0, 6, 24), format(deep.toString()));
        expect("20-bit AIFF", failed(4), format(twentyBit(deep).toString()));

        Path wav = sox("stereo96k.wav", "-r", "96000", "-c", "2", "-b", "16");
        expect("stereo 16-bit WAV at 96 kHz", reported(1, 2, 96000, 384000, 4, 16), format(wav.toString()));
        Path wave = work.resolve("copy.WAVE");
        Files.copy(wav, wave, StandardCopyOption.REPLACE_EXISTING);
        expect(".WAVE", reported(1, 2, 96000, 384000, 4, 16), format(wave.toString()));
        Path dotOnly = work.resolve(".wav");
        Files.copy(wav, dotOnly, StandardCopyOption.REPLACE_EXISTING);
        expect("a name that is only .wav", reported(1, 2, 96000, 384000, 4, 16), format(dotOnly.toString()));
        expect("odd chunk before fmt", reported(1, 6, 44100, 44100 * 18, 18, 24), format(oddChunkWav().toString()));

        // A path with non-ASCII characters reaches the file system as UTF-8.
        Path accented = work.resolve("caf\u00e9 \u20ac \uD83D\uDE00.wav");
        Files.copy(wav, accented, StandardCopyOption.REPLACE_EXISTING);
        expect("non-ASCII path", reported(1, 2, 96000, 384000, 4, 16), format(accented.toString()));

        Path text = work.resolve("notes.txt");
        Files.write(text, new byte[] {'R', 'I', 'F', 'F'});
        expect(".txt", failed(1), format(text.toString()));
        expect("no extension", failed(1), format(work.resolve("noext").toString()));
        expect("missing WAV", failed(1), format(work.resolve("missing.wav").toString()));
        expect("missing AIFF", failed(2), format(work.resolve("missing.aiff").toString()));
        Path notWave = work.resolve("riff.wav");
        Files.write(notWave, new byte[] {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '});
        expect("RIFF file that is not WAVE", failed(2), format(notWave.toString()));
        expect("empty path", reported(0, 0, 0, 0, 0, 0), format(""));

        // A path longer than the 1024-byte buffer is refused, even though the file exists.
        Path longDir = work;
        String part = "d".repeat(200);
        for (int i = 0; i < 5; ++i) {
            longDir = longDir.resolve(part);
        }
        Files.createDirectories(longDir);
        Path longPath = longDir.resolve("long.wav");
        Files.copy(wav, longPath, StandardCopyOption.REPLACE_EXISTING);
        expect("path beyond 1023 bytes", failed(1), format(longPath.toString()));

        StorageJNI storage = new StorageJNI();
        expect("free space of a missing path", "-1", storage.getAvailableSpaceAt(work.resolve("missing").toString()));
        long free = Long.parseLong(storage.getAvailableSpaceAt(work.toString()));
        long usable = new File(work.toString()).getUsableSpace();
        if (free <= 0 || Math.abs(free - usable) > (256L << 20)) {
            expect("free space near the JVM's own figure", Long.toString(usable), Long.toString(free));
        }

        JNIWin32 process = new JNIWin32();
        expect("process stubs", new int[] {1, 1, 1, -1},
               new int[] {process._processCbAlloc(), process._processCbFree(), process._processExec(),
                          process._processKill()});

        if (failures > 0) {
            System.exit(1);
        }
        System.out.println("HostBridge through JNI: all checks passed");
    }
}
