/*
 * Declares graphModules(), in a header core/Frame.cpp includes without calling it.
 */
#pragma once

int graphModules();
