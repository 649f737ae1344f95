// captura
