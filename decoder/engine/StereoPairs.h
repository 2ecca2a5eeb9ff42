// Stereo files from a decoded layout: the channels are grouped into at most four pairs, each the
// channel mask of one two-channel file (0: no file), in file order: front left/right first, the
// centre (with the LFE) second, the surround pair third, the rest after.
//
// The derivation works on speaker-out groups: two-speaker groups take a pair each, then the
// one-speaker groups fill the open pairs in group order (a pair holding the LFE, or the centre
// when there is no LFE, takes nothing more, except for an 8-speaker layout). A layout that cannot
// be paired whole gives false; nothing here throws.
#pragma once

class CDecLossyEngine;

// Pairs the layout of the decoder's nine decoded channel buffers into pairs[4] (channel masks).
// False for a buffer described by speaker positions or a mix-channel index, for a layout with a
// speaker group only half present, or when a group finds no pair (pairs then hold what was placed).
bool KTL_Derive_Stereo_Output(const CDecLossyEngine* decoder, unsigned* pairs);
// The same for a requested speaker-out mask.
bool KTL_Derive_Stereo_Output(unsigned spkrOutMask, unsigned* pairs);

// Reorders four pairs given as speaker-out masks: the centre pair to slot 1, the surround pair
// (Ls Rs, else the pair sharing the hint's group) to slot 2, the others in their order to the
// first free slot. The hint is the first two-speaker group of a channel other than C, L, R and
// LFE1, taken from the decoder's channel buffers or from a list of nine channel masks.
void KTLOrderStereoPairs(const CDecLossyEngine* decoder, unsigned* pairs);
void KTLOrderStereoPairs(const unsigned* chMasks, unsigned* pairs);
