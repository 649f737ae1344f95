// senal
