// intercambio
