// Prediction stage of the lossless channel-set engine: the kernels that turn one channel's
// frame of 24-bit samples into prediction residuals.
//
// Adaptive prediction: Hann-windowed autocorrelation, a Levinson-Durbin recursion that
// quantises each stage (log-area-ratio indices -127..127, Q16 values from kLARQTbl) before it
// computes the next (keeping several index prefixes per stage for channels whose optima lie
// beyond the table), order choice from the error energies of those quantised stages, Q16
// step-up to direct form with 24-bit range checks, and the prediction itself. Fixed
// prediction: polynomial orders 0-3. The single-precision recursion on unquantised
// coefficients (CalcReflCoefs) is kept as the plain reference.
// The decoder inverts AdaptivePrediction and ApplyFixedPrediction exactly, so their rounding,
// clamping and coefficient order are part of the stream format.
//
// Every function works on caller-owned arrays and allocates nothing but its own scratch; none
// throws. Sample values are 24-bit (-8388608..8388607) held in int32_t.
#pragma once

#include <cstdint>
#include <vector>

#include "streamformat/LLCodeTables.h" // kLARQTbl, LARQValue

constexpr int kLLSampleMin = -8388608;  // smallest 24-bit sample
constexpr int kLLSampleMax = 8388607;   // largest 24-bit sample
constexpr int kLLMaxAdaptiveOrder = 15; // widest adaptive order field holds 0..15
constexpr int kLLMaxFixedOrder = 3;

// Analysis window of L doubles: w[j] = 0.5 - 0.5 cos(2 pi j / (L - 1)).
std::vector<double> MakeAnalysisWindow(int L);

// r[0..P]: autocorrelation of the windowed frame (window as float) divided by L, summed in
// double and stored as float; lags not below L are 0.
void CalculateNormalizedRxx(const int* x, const double* window, float* r, int L, int P);

// r[0..P]: autocorrelation of the windowed frame in double precision (not divided by L);
// lags not below L are 0.
void CalcAutocorrelation(const int* x, const double* window, double* r, int L, int P);

// Levinson-Durbin recursion in single precision: k[1..P] reflection coefficients (k[0] unused),
// err[i] the prediction-error energy of order i (err[0] = r[0]). A zero or negative energy (a
// silent channel) ends the recursion: the remaining coefficients are 0 and the energies stay.
void CalcReflCoefs(const float* r, float* k, float* err, int P);

// Estimated bits per residual sample at prediction-error energy e.
float est_bits_per_res_sample(float e, double scale);

// The order 0..P with the lowest estimated frame cost (ties keep the lower order).
int compute_best_order(const float* err, int P, int L);
// The same choice, returning its estimated cost in bits.
float BestOrderCost(const float* err, int P, int L, int& order);

// Quantised index of one reflection coefficient (-127..127).
int QuantizeReflCoef(float k);

// Quantises k[1..order] into idx[0..order-1] and converts them to direct-form Q16
// coefficients, stored reversed: coefs[m] = a_(order - m). False when the conversion overflows.
bool Calc_LPC_Coefs(const float* k, int order, int* coefs, int* idx);

// Levinson-Durbin recursion in double precision that quantises each stage before the next:
// idx[0..P-1] are indices (-127..127), each the one nearest the optimum given the quantised
// stages before it, and err[i] is the prediction-error energy with the first i quantised
// stages (err[0] = r[0]). A zero energy (a silent channel) ends it with indices 0. Returns true
// when the optimum of some stage lay beyond the table's last entry (|32 atanh k| >= 128).
bool CalcQuantizedReflCoefs(const double* r, int* idx, float* err, int P);

// Most prefixes SearchQuantizedReflCoefs keeps per stage.
constexpr int kLLReflSearchWidth = 4;

// The same recursion keeping, after every stage, the `width` (1..kLLReflSearchWidth) index
// prefixes of lowest error energy; with more than one, each goes on with the five indices
// around its own optimum (nearest - 2 .. nearest + 2), with one only with the nearest. idx[o][0..o-1] is the
// best prefix of order o (o = 1..P) and err[o] its energy (err[0] = r[0]). Returns true when the optimum of a
// stage of a kept prefix lay beyond the table's last entry. Width 1 is CalcQuantizedReflCoefs.
bool SearchQuantizedReflCoefs(const double* r, int P, int width, int (*idx)[kLLMaxAdaptiveOrder], float* err);

// Replaces err[1..P] by the error energies over r of the Q16 direct-form predictors that
// idx[0..o-1] give (IndicesToLPCCoefs), o = 1..P. Returns the highest order whose conversion
// succeeds (the energies above it are left as they were).
int SentPredictorEnergies(const double* r, const int* idx, float* err, int P);

// Converts indices idx[0..order-1] to direct-form Q16 coefficients as Calc_LPC_Coefs does.
bool IndicesToLPCCoefs(const int* idx, int order, int* coefs);

// Step-up from Q16 reflection coefficients refl[0..order-1] to direct form a[1..order]
// (a[0] unused). False when a rounded product or a sum leaves the 24-bit range.
bool RC2Coefs(int* a, const int* refl, int order);
// The same step-up keeping every order: a[i][1..i] are the coefficients after stage i. Returns
// the highest order reached before a value left the 24-bit range (order when none did).
int RC2CoefsEachOrder(const int* refl, int order, int (*a)[kLLMaxAdaptiveOrder + 1]);

// Replaces x[Q..L-1] by the residual of the order-Q predictor coefs (as Calc_LPC_Coefs stores
// them) when that lowers the energy by more than 16 Q; x[0..Q-1] stay. False, x unchanged,
// when the prediction is rejected (residual out of range or no gain).
bool AdaptivePrediction(int* x, int L, int Q, const int* coefs);

// Chooses the fixed order 0-3 of a frame and replaces x by its differences of that order
// (zero history). Returns the order.
int CalcOptResidualSet(int* x, int L);

// Differences of order F (0-3) of x in place, zero history.
void ApplyFixedPrediction(int* x, int L, int F);

// Result of the adaptive analysis of one channel frame.
struct LLPredictorChoice {
    int order = 0;                         // adaptive order 0..maxOrder
    int fixedOrder = 0;                    // fixed order 0..3 (only with order 0)
    int coefs[kLLMaxAdaptiveOrder] = {};   // Q16 direct form, reversed
    int indices[kLLMaxAdaptiveOrder] = {}; // quantised reflection coefficient indices
};

// The adaptive analysis of one channel frame of L samples, orders 1..P (P at most
// kLLMaxAdaptiveOrder, below L): the windowed autocorrelation, the quantised reflection
// coefficients (c.indices), the order that costs least and its Q16 direct-form coefficients
// (c.coefs). Returns that order, 0 when no adaptive predictor pays or its coefficients fail.
int GetLPCOrderCoefs(const int* x, int L, int P, const double* window, LLPredictorChoice& c);

// The whole prediction of one channel frame: analysis, adaptive prediction, and the fixed
// predictor when the adaptive order ends at 0. x becomes the residual frame.
LLPredictorChoice PredictChannel(int* x, int L, int maxOrder, const double* window);
