// The four rules of each destination format (internal to the library).
//
// Each rule reads a selection whose sample rate and bit rate are already codes, lists the codes
// allowed for its setting into pValues/pCount and returns 0, or rejects the selection and
// returns 2 (stream type not allowed), 3 (sample rate) or 4 (channel layout), leaving pCount
// unwritten. Blu-ray rules serve destinations 1 and 2, DVD 3, music disc 4, DECE 5.
#pragma once

int getStreamTypesBD(const int* pSel, int* pValues, int* pCount);
int getSampleRatesBD(const int* pSel, int* pValues, int* pCount);
int getChLayoutsBD(const int* pSel, int* pValues, int* pCount);
int getBitRatesBD(const int* pSel, int* pValues, int* pCount);

int getStreamTypesDVD(const int* pSel, int* pValues, int* pCount);
int getSampleRatesDVD(const int* pSel, int* pValues, int* pCount);
int getChLayoutsDVD(const int* pSel, int* pValues, int* pCount);
int getBitRatesDVD(const int* pSel, int* pValues, int* pCount);

int getStreamTypesKTLMusicDisc(const int* pSel, int* pValues, int* pCount);
int getSampleRatesKTLMusicDisc(const int* pSel, int* pValues, int* pCount);
int getChLayoutsKTLMusicDisc(const int* pSel, int* pValues, int* pCount);
int getBitRatesKTLMusicDisc(const int* pSel, int* pValues, int* pCount);

int getStreamTypesDECE(const int* pSel, int* pValues, int* pCount);
int getSampleRatesDECE(const int* pSel, int* pValues, int* pCount);
int getChLayoutsDECE(const int* pSel, int* pValues, int* pCount);
int getBitRatesDECE(const int* pSel, int* pValues, int* pCount);
