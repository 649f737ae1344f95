// entrada
