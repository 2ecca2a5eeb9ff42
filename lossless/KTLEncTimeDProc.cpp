#include "lossless/KTLEncTimeDProc.h"

CKTLEncTimeDProc::CKTLEncTimeDProc(Config_type& config) : m_Config(config) {}

CKTLEncTimeDProc::~CKTLEncTimeDProc() = default;
