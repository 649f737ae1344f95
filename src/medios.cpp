// medios
