// Windows links the CRT entry point that calls wWinMain.
